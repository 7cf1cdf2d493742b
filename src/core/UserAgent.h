// A short name of the recipient's program from its User-Agent text, for the sharer's progress
// lines: "Firefox 128", "Chrome 131", "Safari 17", "curl 7.88". The text comes from anyone who has
// the link, so the name is built only from letters, digits and a few punctuation marks: escape
// sequences and other control characters never reach the sharer's terminal.
// Threads: any (a pure function).
#pragma once

#include <string>
#include <string_view>

namespace tvx {

// "unknown" when the text names no program in a form we can show.
std::string browserName(std::string_view userAgent);

}  // namespace tvx
