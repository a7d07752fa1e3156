/*
 * Runs the application with the page's assets and returns runEntry's status.
 */
#include "app/entry.h"

const quillnet::shell::AssetTree& pageAssets();

int main() { return quillnet::app::runEntry(pageAssets()); }
