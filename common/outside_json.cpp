#include "common/outside_json.h"

#include <fmt/format.h>

namespace quillnet::json {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the valid UTF-8 sequence at the start of `text`, or 0 with `bad` set to the length
// of the maximal subpart that has to be replaced (at least 1).
size_t validSequence(std::string_view text, size_t& bad) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char lead = byte(0);
  size_t need = 0;
  unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;  // no encoded surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    bad = 1;
    return 0;
  }
  size_t i = 1;
  for (; i < need && i < text.size(); ++i) {
    unsigned char c = byte(i);
    bool fits = i == 1 ? (c >= low && c <= high) : (c >= 0x80 && c <= 0xBF);
    if (!fits) break;
  }
  if (i == need) return need;
  bad = i;
  return 0;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of a "\uXXXX" escape at `at`, or -1.
int escapedUnit(std::string_view text, size_t at) {
  if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return -1;
  int unit = 0;
  for (size_t i = at + 2; i < at + 6; ++i) {
    int v = hexValue(text[i]);
    if (v < 0) return -1;
    unit = unit * 16 + v;
  }
  return unit;
}

bool isHigh(int unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool isLow(int unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// Thrown by the parse callback to stop building at the depth bound.
struct TooDeep {};

}  // namespace

std::string replaceBadText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool inString = false;
  size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (inString && c == '\\' && i + 1 < text.size()) {
      int unit = escapedUnit(text, i);
      if (unit < 0) {
        out.append(text.substr(i, 2));  // any other escape, the parser judges it
        i += 2;
      } else if (isHigh(unit) && isLow(escapedUnit(text, i + 6))) {
        out.append(text.substr(i, 12));
        i += 12;
      } else if (isHigh(unit) || isLow(unit)) {
        out.append("\\uFFFD");
        i += 6;
      } else {
        out.append(text.substr(i, 6));
        i += 6;
      }
      continue;
    }
    if (c == '"') inString = !inString;
    size_t bad = 0;
    size_t length = validSequence(text.substr(i), bad);
    if (length == 0) {
      out.append(kReplacement);
      i += bad;
    } else {
      out.append(text.substr(i, length));
      i += length;
    }
  }
  return out;
}

template <typename Json>
Result<Json> parseOutside(std::string_view text, int maxDepth) {
  std::string clean = replaceBadText(text);
  // The callback sees the number of enclosing containers; a container opened at maxDepth would
  // be one level too many.
  auto bound = [maxDepth](int depth, typename Json::parse_event_t event, Json&) {
    if ((event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start) &&
        depth >= maxDepth) {
      throw TooDeep{};
    }
    return true;
  };
  try {
    return Json::parse(clean, bound);
  } catch (const TooDeep&) {
    return Error(fmt::format("nesting deeper than {} levels", maxDepth));
  } catch (const nlohmann::json::exception& e) {
    // The parser quotes the text it stopped at, which may be a password or a key.
    std::string_view what = e.what();
    return Error(std::string(what.substr(0, what.find("; last read:"))));
  }
}

template Result<nlohmann::json> parseOutside(std::string_view, int);
template Result<nlohmann::ordered_json> parseOutside(std::string_view, int);

}  // namespace quillnet::json
