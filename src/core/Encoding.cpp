// Decoding of byte strings of unknown encoding, with ICU's charset detector and converters.
#include <langinfo.h>
#include <locale.h>
#include <unicode/ucnv.h>
#include <unicode/ucsdet.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/Utils.h"
#include "core/codec/Utf8.h"

namespace tvx {

namespace {

// Lowers ASCII letters only; the unsigned char parameter keeps bytes above 127 valid for tolower.
// Used to compare codeset names.
std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// Read without setlocale so that the process's own locale (and number formatting) stays untouched.
std::string localeEncoding() {
  // The empty name takes LC_CTYPE from the environment. When that locale cannot be made, the C
  // locale is used instead, and an empty string is returned if even that fails.
  locale_t locale = ::newlocale(LC_CTYPE_MASK, "", static_cast<locale_t>(nullptr));
  if (locale == static_cast<locale_t>(nullptr))
    locale = ::newlocale(LC_CTYPE_MASK, "C", static_cast<locale_t>(nullptr));
  if (locale == static_cast<locale_t>(nullptr)) return {};
  // The codeset string belongs to the locale object, so it is copied before freelocale.
  const char* codeset = ::nl_langinfo_l(CODESET, locale);
  std::string result = codeset ? codeset : "";
  ::freelocale(locale);
  return result;
}

struct Detection {
  std::string encoding;
  double confidence = 0;
};

// Returns nullopt on any ICU failure. When ICU finds no match, it returns a Detection with an
// empty encoding and zero confidence. ICU's 0 to 100 confidence is scaled, e.g. 73 becomes 0.73,
// to compare with the caller's threshold.
std::optional<Detection> detect(std::string_view bytes) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UCharsetDetector, decltype(&ucsdet_close)> detector(ucsdet_open(&status), &ucsdet_close);
  if (U_FAILURE(status)) return std::nullopt;
  // ICU takes an int32_t length; the start of a huge buffer is as telling as all of it.
  const auto length = static_cast<int32_t>(std::min<std::size_t>(bytes.size(), 1 << 20));
  ucsdet_setText(detector.get(), bytes.data(), length, &status);
  const UCharsetMatch* match = ucsdet_detect(detector.get(), &status);
  if (U_FAILURE(status)) return std::nullopt;
  Detection result;
  if (match) {
    const char* name = ucsdet_getName(match, &status);
    const int32_t confidence = ucsdet_getConfidence(match, &status);
    if (U_FAILURE(status)) return std::nullopt;
    result.encoding = name ? name : "";
    result.confidence = confidence / 100.0;
  }
  return result;
}

// Strict decoding: an invalid or unmappable byte fails instead of turning into a substitute.
std::string decode(std::string_view bytes, const std::string& encoding) {
  if (encoding.empty()) throw std::runtime_error("unknown encoding: ''");
  // Inputs above half of int32_t's maximum are refused before any buffer is sized.
  if (bytes.size() > static_cast<std::size_t>(std::numeric_limits<int32_t>::max() / 2))
    throw std::runtime_error("input too large to decode");
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UConverter, decltype(&ucnv_close)> converter(ucnv_open(encoding.c_str(), &status), &ucnv_close);
  if (U_FAILURE(status)) throw std::runtime_error("unknown encoding: '" + encoding + "'");
  // The STOP callback makes ICU report an illegal or unmappable sequence as an error status
  // instead of substituting. This lets the caller move on to the next encoding.
  ucnv_setToUCallBack(converter.get(), UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
  if (U_FAILURE(status)) throw std::runtime_error("'" + encoding + "' codec cannot be used");

  // Two UTF-16 units per byte cover nearly every encoding; the rest get the size ICU asks for.
  std::u16string units(bytes.size() * 2 + 2, u'\0');
  int32_t unitCount =
      ucnv_toUChars(converter.get(), reinterpret_cast<UChar*>(units.data()), static_cast<int32_t>(units.size()),
                    bytes.data(), static_cast<int32_t>(bytes.size()), &status);
  // On overflow, unitCount holds the length ICU needs. The converter is reset to drop the state of
  // the failed pass, and the conversion runs again into a buffer with room for a terminator.
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    units.assign(static_cast<std::size_t>(unitCount) + 1, u'\0');
    status = U_ZERO_ERROR;
    ucnv_reset(converter.get());
    unitCount =
        ucnv_toUChars(converter.get(), reinterpret_cast<UChar*>(units.data()), static_cast<int32_t>(units.size()),
                      bytes.data(), static_cast<int32_t>(bytes.size()), &status);
  }
  if (U_FAILURE(status))
    throw std::runtime_error("'" + encoding + "' codec can't decode the bytes: " + u_errorName(status));

  // Preflight pass: with a null buffer, ICU reports the UTF-8 length in `needed` and signals it
  // with U_BUFFER_OVERFLOW_ERROR, which is expected here.
  int32_t needed = 0;
  status = U_ZERO_ERROR;
  u_strToUTF8(nullptr, 0, &needed, reinterpret_cast<const UChar*>(units.data()), unitCount, &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status))
    throw std::runtime_error(std::string("'utf-8' codec can't encode the text: ") + u_errorName(status));
  // Sized exactly, without a terminator. ICU then sets U_STRING_NOT_TERMINATED_WARNING, which
  // U_FAILURE does not count as a failure.
  std::string out(static_cast<std::size_t>(needed), '\0');
  status = U_ZERO_ERROR;
  u_strToUTF8(out.data(), needed, &needed, reinterpret_cast<const UChar*>(units.data()), unitCount, &status);
  if (U_FAILURE(status))
    throw std::runtime_error(std::string("'utf-8' codec can't encode the text: ") + u_errorName(status));
  return out;
}

}  // namespace

// Computed once per process: the locale's codeset, then cp950 unless the codeset already is cp950,
// compared case-insensitively. An empty codeset stays in the list and simply fails in decode.
const std::vector<std::string>& fallbackEncodings() {
  static const std::vector<std::string> encodings = [] {
    std::vector<std::string> list{localeEncoding()};
    if (lower(list.front()) != "cp950") list.emplace_back("cp950");
    return list;
  }();
  return encodings;
}

// Orders the encodings to try. The caller's list comes first. When detection confidence exceeds
// `threshold`, the detected encoding goes before the fallbacks; at or below it, after them. E.g.
// encodings {"latin1"}, windows-1252 detected at 0.4 and threshold 0.5 give latin1, the locale
// codeset, cp950, windows-1252. Duplicates are tried again.
std::optional<std::string> _unicode(std::string_view bytes, const std::vector<std::string>& encodings, bool raise,
                                    double threshold) {
  std::vector<std::string> candidates = encodings;
  const auto& fallback = fallbackEncodings();
  if (const auto detected = detect(bytes)) {
    if (detected->confidence > threshold) {
      if (!detected->encoding.empty()) candidates.push_back(detected->encoding);
      candidates.insert(candidates.end(), fallback.begin(), fallback.end());
    } else {
      candidates.insert(candidates.end(), fallback.begin(), fallback.end());
      if (!detected->encoding.empty()) candidates.push_back(detected->encoding);
    }
  } else {
    candidates.insert(candidates.end(), fallback.begin(), fallback.end());
  }

  // When every candidate fails, the last failure's message is the one reported.
  std::string lastError = "no encoding to try";
  for (const auto& encoding : candidates) {
    try {
      return decode(bytes, encoding);
    } catch (const std::exception& e) {
      lastError = e.what();
    }
  }
  // With raise false, a total failure becomes nullopt instead of an exception.
  if (raise) throw std::runtime_error(lastError);
  return std::nullopt;
}

std::optional<std::string> utf8(std::string_view bytes, const std::vector<std::string>& encodings, bool raise) {
  // Valid UTF-8 is returned unchanged, without detection, even when `encodings` names another
  // encoding.
  if (isValidUtf8(bytes)) return std::string(bytes);
  return _unicode(bytes, encodings, raise);
}

}  // namespace tvx
