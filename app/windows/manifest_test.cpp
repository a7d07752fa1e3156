// The executable's resources as Windows reads them: this test links the same resource script.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>

namespace {

// Copies a resource's raw bytes out of the running executable, which the null module handle stands
// for. A resource that is not found gives an empty string, so the tests assert that it is not
// empty before searching it.
std::string resource(LPCSTR type, LPCSTR name) {
  HRSRC found = FindResourceA(nullptr, name, type);
  if (!found) return {};
  HGLOBAL loaded = LoadResource(nullptr, found);
  return std::string(static_cast<const char*>(LockResource(loaded)),
                     SizeofResource(nullptr, found));
}

TEST(AppManifestTest, AsksForAdministratorRightsOnWindows10AndLater) {
  std::string manifest = resource(RT_MANIFEST, MAKEINTRESOURCEA(1));
  ASSERT_FALSE(manifest.empty()) << "no manifest in the executable";
  // The match is on exact text: reordering the attributes or changing the spacing in the manifest
  // fails this even if the meaning stays the same.
  EXPECT_NE(
      manifest.find(R"(<requestedExecutionLevel level="requireAdministrator" uiAccess="false"/>)"),
      std::string::npos);
  EXPECT_NE(manifest.find("{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"), std::string::npos);
  EXPECT_NE(manifest.find("PerMonitorV2"), std::string::npos);
}

TEST(AppManifestTest, CarriesTheProductName) {
  std::string version = resource(RT_VERSION, MAKEINTRESOURCEA(1));
  ASSERT_FALSE(version.empty());
  // The version block's strings are UTF-16.
  const char16_t name[] = u"Quillnet.exe";
  // Leaves out the terminating zero: 12 characters of two bytes each make a 24-byte search string.
  std::string bytes(reinterpret_cast<const char*>(name), sizeof name - sizeof(char16_t));
  EXPECT_NE(version.find(bytes), std::string::npos);
}

}  // namespace
