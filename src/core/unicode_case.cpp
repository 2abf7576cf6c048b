#include "unicode_case.hpp"

#include "text.hpp"

namespace zarn {

// Placeholder until the generated tables land: ASCII only.
std::string to_lower_full(std::string_view text) {
    std::string out = utf8_lossy(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

}  // namespace zarn
