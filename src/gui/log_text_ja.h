// The log panel's wording: every line the reviewer reads there is Japanese.
//
// The engine, the processing controller, the document routes and the window's
// own code log short English lines through their log function (the command
// line prints the very same lines on its stderr, so they stay as they are).
// The window turns each line into Japanese only where it enters its log
// panel: a known line or line form is rewritten from the table in
// log_text_ja.cpp, its variable parts (file names, terms, counts, reasons)
// carried over; the internal names inside a line (decision keys such as
// KEEP_ONCE, entity keys such as PERSON) become the names the window shows
// for them. A line that is already Japanese, or that no entry knows, is shown
// as it came.
#pragma once

#include <string>

namespace mireval {

// One message without its time stamp, in the words of the log panel.
std::string japanese_log_message(const std::string& message);

// A line as the log bus hands it out ("[HH:MM:SS] " + message): the stamp
// and the message's leading indentation kept, the message rewritten.
std::string japanese_log_line(const std::string& stamped_line);

}  // namespace mireval
