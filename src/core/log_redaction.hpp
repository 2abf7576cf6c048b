#pragma once
// What the GUI shows in its log views never carries an access link, a user id or a
// token: every line passes through redact_log_line first.

#include <string>
#include <string_view>

namespace zarn {

// The line's words (split at runs of Unicode white space) joined by single blanks, each
// word that looks like a secret replaced: "tt://…" by "tt://<redacted>", "user_…" by
// "user_<redacted>", and an 18-byte or longer run of ASCII letters, digits, "-" and "_"
// holding a digit and an upper-case letter by "<redacted>". Inside any other word the same
// secrets are found wherever they stand ("link=tt://…", "'TT://…'", "id=user_…",
// "token=…", "\"token\":\"…\"") and a JSON Web Token too: each is replaced, the rest
// of the word kept.
std::string redact_log_line(std::string_view line);

}  // namespace zarn
