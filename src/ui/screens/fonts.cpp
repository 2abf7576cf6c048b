/*
 * Finds the three DejaVu files, bakes them into ImGui's atlas and hands out the fonts by size.
 * check_installed and load search through the same find_font, so they agree on where a file may
 * be; only load reads the files. load fills the one Faces instance that sans and mono look in at
 * each call. Until a face is there, both return ImGui's current font, which needs a live ImGui
 * context.
 */
#include "ui/screens/fonts.hpp"

#include <array>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <vector>

#include "ui/screens/theme.hpp"

namespace zarn::ui {

namespace {

namespace fs = std::filesystem;

// Sizes the screens use: every size from 9 to 16, and the two large titles.
constexpr std::array<int, 10> baked_sizes{9, 10, 11, 12, 13, 14, 15, 16, 27, 31};

// Latin, the punctuation and arrows the screens print, and the shapes of status marks.
constexpr ImWchar glyph_ranges[] = {0x0020, 0x00FF, 0x0100, 0x017F, 0x2010, 0x205E, 0x2190,
                                    0x21FF, 0x2022, 0x2022, 0x25A0, 0x25FF, 0};

// Fonts by the whole size they were baked at. The atlas owns the ImFont objects; these are
// borrowed pointers.
struct Faces {
    std::map<int, ImFont*> regular;
    std::map<int, ImFont*> bold;
    ImFont* mono = nullptr;
};

Faces& faces() {
    static Faces instance;
    return instance;
}

// ZARN_FONT_DIR, when set, is the one place looked in; else where distributions put DejaVu.
std::vector<fs::path> font_dirs() {
    std::vector<fs::path> dirs;
    // A variable that is set but empty counts as not set.
    if (const char* own = std::getenv("ZARN_FONT_DIR"); own && *own) return {fs::path(own)};
    dirs.emplace_back("/usr/share/fonts/truetype/dejavu");
    dirs.emplace_back("/usr/share/fonts/dejavu");
    dirs.emplace_back("/usr/local/share/fonts/truetype/dejavu");
    return dirs;
}

std::expected<fs::path, std::string> find_font(const char* file) {
    std::string looked;
    for (const fs::path& dir : font_dirs()) {
        // The overload with an error code does not throw: a directory that cannot be examined
        // counts as one without the file, and the search goes on.
        std::error_code error;
        if (fs::is_regular_file(dir / file, error)) return dir / file;
        looked += (looked.empty() ? "" : ", ") + dir.string();
    }
    return std::unexpected(std::string("font ") + file + " not found in " + looked +
                           " (on Debian it comes with the package fonts-dejavu-core)");
}

// Returns null for an empty map. Sizes come in ascending order and only a smaller distance
// replaces the best, so a tie goes to the smaller font: 11.5 gives 11. A size of 20 gives 16 (4
// away) and not 27 (7 away).
ImFont* nearest(const std::map<int, ImFont*>& fonts, float size) {
    ImFont* best = nullptr;
    float distance = 1e9f;
    for (const auto& [baked, font] : fonts) {
        const float d = std::fabs(static_cast<float>(baked) - size);
        if (d < distance) distance = d, best = font;
    }
    return best;
}

}  // namespace

std::expected<void, std::string> fonts::check_installed() {
    for (const char* file : {"DejaVuSans.ttf", "DejaVuSans-Bold.ttf", "DejaVuSansMono.ttf"})
        if (auto found = find_font(file); !found) return std::unexpected(found.error());
    return {};
}

std::expected<void, std::string> fonts::load(ImGuiIO& io) {
    auto regular = find_font("DejaVuSans.ttf");
    if (!regular) return std::unexpected(regular.error());
    auto bold = find_font("DejaVuSans-Bold.ttf");
    if (!bold) return std::unexpected(bold.error());
    auto mono_face = find_font("DejaVuSansMono.ttf");
    if (!mono_face) return std::unexpected(mono_face.error());

    Faces& baked = faces();
    io.Fonts->Clear();
    ImFontConfig config;
    config.OversampleH = 2;
    config.OversampleV = 1;
    auto add = [&](const fs::path& file, int size) -> std::expected<ImFont*, std::string> {
        // ImGui keeps the pointer to the ranges until the atlas is built, so the array must live
        // at least that long; at namespace scope it does.
        ImFont* font = io.Fonts->AddFontFromFileTTF(file.c_str(), static_cast<float>(size), &config, glyph_ranges);
        if (!font) return std::unexpected("font " + file.string() + " could not be read");
        return font;
    };
    // The body size first: the first font added is the toolkit's default.
    constexpr int body = static_cast<int>(theme::body_size);
    auto default_font = add(*regular, body);
    if (!default_font) return std::unexpected(default_font.error());
    baked.regular[body] = *default_font;
    for (int size : baked_sizes) {
        // The body size is in the map already and is not baked twice. The bold map has no such
        // head start, so every size is added there.
        if (!baked.regular.contains(size)) {
            auto font = add(*regular, size);
            if (!font) return std::unexpected(font.error());
            baked.regular[size] = *font;
        }
        auto heavy = add(*bold, size);
        if (!heavy) return std::unexpected(heavy.error());
        baked.bold[size] = *heavy;
    }
    auto fixed = add(*mono_face, static_cast<int>(theme::monospace_size));
    if (!fixed) return std::unexpected(fixed.error());
    baked.mono = *fixed;
    // The calls above only queue the fonts; the glyphs are rasterised here.
    if (!io.Fonts->Build()) return std::unexpected(std::string("the font atlas could not be built"));
    return {};
}

ImFont* fonts::sans(float size, bool bold) {
    const Faces& baked = faces();
    ImFont* font = nearest(bold ? baked.bold : baked.regular, size);
    return font ? font : ImGui::GetFont();
}

ImFont* fonts::mono() {
    ImFont* font = faces().mono;
    return font ? font : ImGui::GetFont();
}

}  // namespace zarn::ui
