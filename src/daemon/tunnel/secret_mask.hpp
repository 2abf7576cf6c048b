#pragma once
// The server's password in the tunnel client's output, found in every form the client may
// print it in: as it is; escaped as a debug dump or JSON escapes it; percent-encoded as in
// a URL; and as it reads once the line is made printable, so that an escape sequence, a
// control or an invisible character inside it cannot hide it.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace zarn {

// A password shorter than this (in characters) is masked only as a whole word: a common
// short word ("error") would otherwise blank that word everywhere in the output.
inline constexpr std::size_t min_secret_masked_inside_words = 6;

inline constexpr std::string_view masked_secret = "<redacted>";

class SecretMask {
public:
    explicit SecretMask(const std::vector<std::string>& secrets);

    // Every raw form replaced by `masked_secret`, in the line as the client wrote it.
    void mask_raw(std::string& line) const;
    // Every printable form replaced, in a line already made printable with its white
    // space collapsed.
    void mask_printable(std::string& line) const;
    // For a line cut short: a trailing start of a printable form replaced too, so that no
    // first part of a password is left standing at the cut.
    void mask_cut_end(std::string& line) const;
    // Whether a printable form is still there (say, put together by what masking left
    // around it).
    bool reveals(std::string_view line) const;

private:
    struct Form {
        std::string text;
        bool whole_word;
    };
    std::vector<Form> raw_;
    std::vector<Form> printable_;
};

}  // namespace zarn
