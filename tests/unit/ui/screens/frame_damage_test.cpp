// Where one frame differs from the last, read from real draw data built on a toolkit
// context with no window.

#include "ui/screens/frame_damage.hpp"

#include <algorithm>
#include <functional>
#include <vector>

#include <gtest/gtest.h>
#include <imgui.h>

#include "ui/screens/fonts.hpp"

namespace zarn::ui {
namespace {

// Each test feeds one FrameDamage a run of frames, so what frame() returns depends on the frames
// drawn before it in the same test.
class FrameDamageTest : public ::testing::Test {
protected:
    void SetUp() override {
        ImGui::CreateContext();
        ImGuiIO& io = ImGui::GetIO();
        // A null IniFilename keeps the toolkit from loading or saving window positions, so one run
        // cannot influence the next.
        io.IniFilename = nullptr;
        io.DisplaySize = ImVec2(400, 800);
        io.DeltaTime = 1.0f / 60;
        auto loaded = fonts::load(io);
        ASSERT_TRUE(loaded) << loaded.error();
    }
    void TearDown() override { ImGui::DestroyContext(); }

    // One frame: a full-screen window with fixed text, then `body` drawing into it.
    std::vector<DamageRect> frame(const std::function<void(ImDrawList&)>& body, bool with_popup = false) {
        // SetNextWindowPos and SetNextWindowSize apply only to the next Begin, so they are
        // repeated before each window. The draw data exists once Render has run and stays readable
        // until the next NewFrame, which the cut test relies on.
        ImGui::NewFrame();
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImVec2(400, 800));
        ImGui::Begin("main", nullptr, ImGuiWindowFlags_NoDecoration);
        ImGui::TextUnformatted("A line that never changes");
        body(*ImGui::GetWindowDrawList());
        ImGui::End();
        // The second window adds a draw list of its own, which is how a test changes the set of
        // windows without touching the first one.
        if (with_popup) {
            ImGui::SetNextWindowPos(ImVec2(50, 50));
            ImGui::SetNextWindowSize(ImVec2(100, 100));
            ImGui::Begin("panel", nullptr, ImGuiWindowFlags_NoDecoration);
            ImGui::End();
        }
        ImGui::Render();
        return damage_.changed(*ImGui::GetDrawData(), 400, 800);
    }

    static std::function<void(ImDrawList&)> circle_at(float x, float y) {
        // The segment count is fixed at 24, so a moved circle keeps its number of vertices and
        // only their positions differ.
        return [x, y](ImDrawList& draw) { draw.AddCircleFilled(ImVec2(x, y), 20, IM_COL32(200, 0, 0, 255), 24); };
    }

    // Whether every pixel of the box lies in one of the rectangles.
    static bool covers(const std::vector<DamageRect>& rects, int x0, int y0, int x1, int y1) {
        // Pixels are checked one by one, so several rectangles may cover the box together. Both
        // the box and the rectangles exclude their right and bottom edges.
        for (int y = y0; y < y1; ++y)
            for (int x = x0; x < x1; ++x)
                if (std::ranges::none_of(
                        rects, [&](const DamageRect& r) { return r.x0 <= x && x < r.x1 && r.y0 <= y && y < r.y1; }))
                    return false;
        return true;
    }

    static long area(const std::vector<DamageRect>& rects) {
        long total = 0;
        // Overlapping rectangles count twice, so the sum is never less than the number of pixels
        // covered.
        for (const DamageRect& rect : rects) total += static_cast<long>(rect.width()) * rect.height();
        return total;
    }

    FrameDamage damage_;
};

TEST_F(FrameDamageTest, TheFirstFrameIsWholeAndAnIdenticalOneIsNothing) {
    const DamageRect whole{.x0 = 0, .y0 = 0, .x1 = 400, .y1 = 800};
    EXPECT_EQ(frame(circle_at(100, 300)), std::vector{whole});
    EXPECT_TRUE(frame(circle_at(100, 300)).empty());
    // Forgetting the last frame makes the same drawing count as wholly new, where the call before
    // it reported nothing.
    damage_.invalidate();
    EXPECT_EQ(frame(circle_at(100, 300)), std::vector{whole});
}

TEST_F(FrameDamageTest, AMovedShapeMarksWhereItWasAndWhereItIsOnly) {
    // The result is dropped because the first frame is reported whole; the call only sets what the
    // next frame is compared with.
    frame(circle_at(100, 300));
    const auto rects = frame(circle_at(300, 600));
    // A radius of 20 around (100, 300) reaches from 80 to 120 across and from 280 to 320 down.
    EXPECT_TRUE(covers(rects, 80, 280, 120, 320)) << "the old place";
    EXPECT_TRUE(covers(rects, 280, 580, 320, 620)) << "the new place";
    EXPECT_FALSE(covers(rects, 10, 10, 20, 20)) << "the text that did not change";
    // Two small squares, each within a tile's margin of the circle.
    EXPECT_LE(area(rects), 2 * 80 * 80);
}

// Position and shape stay the same here, so only the vertex colours can give the change away.
TEST_F(FrameDamageTest, AColourChangeIsAChange) {
    frame(circle_at(100, 300));
    const auto rects =
        frame([](ImDrawList& draw) { draw.AddCircleFilled(ImVec2(100, 300), 20, IM_COL32(0, 200, 0, 255), 24); });
    EXPECT_TRUE(covers(rects, 80, 280, 120, 320));
    EXPECT_LE(area(rects), 80 * 80);
}

TEST_F(FrameDamageTest, ManyScatteredChangesBecomeOneRectangleAroundThem) {
    frame([](ImDrawList&) {});
    const auto rects = frame([](ImDrawList& draw) {
        // The last square, i = 11, runs from (340, 650) to (344, 654), and the first starts at
        // (10, 100); together they give the box checked below.
        for (int i = 0; i < 12; ++i)
            draw.AddRectFilled(ImVec2(10.0f + 30 * i, 100.0f + 50 * i), ImVec2(14.0f + 30 * i, 104.0f + 50 * i),
                               IM_COL32_WHITE);
    });
    ASSERT_EQ(rects.size(), 1u);
    EXPECT_TRUE(covers(rects, 10, 100, 344, 654));
}

TEST_F(FrameDamageTest, AWindowThatComesOrGoesRedrawsEverything) {
    frame(circle_at(100, 300));
    // Opening the panel, keeping it and closing it are three steps: the middle frame must report
    // nothing, which shows that the full redraw comes from the change and not from the panel being
    // there.
    EXPECT_EQ(area(frame(circle_at(100, 300), true)), 400L * 800);
    EXPECT_TRUE(frame(circle_at(100, 300), true).empty());
    EXPECT_EQ(area(frame(circle_at(100, 300), false)), 400L * 800);
}

TEST_F(FrameDamageTest, ACutKeepsOnlyWhatReachesTheRectangleAndPutsEverythingBack) {
    frame(circle_at(100, 300));
    ImDrawData& draw = *ImGui::GetDrawData();
    // Everything the renderer reads of the lists, to compare after the cut.
    const auto snapshot = [&] {
        std::vector<float> all;
        for (int i = 0; i < draw.CmdListsCount; ++i) {
            const ImDrawList& list = *draw.CmdLists[i];
            for (const ImDrawIdx index : list.IdxBuffer) all.push_back(index);
            for (const ImDrawCmd& command : list.CmdBuffer)
                all.insert(all.end(), {command.ClipRect.x, command.ClipRect.y, command.ClipRect.z, command.ClipRect.w,
                                       float(command.IdxOffset), float(command.ElemCount)});
        }
        return all;
    };
    const std::vector<float> before = snapshot();
    {
        // Around the first line of text only: the circle further down is left out.
        const DrawCut cut(draw, {.x0 = 0, .y0 = 0, .x1 = 64, .y1 = 32});
        int triangles = 0;
        for (int i = 0; i < draw.CmdListsCount; ++i) {
            const ImDrawList& list = *draw.CmdLists[i];
            for (const ImDrawCmd& command : list.CmdBuffer) {
                // ClipRect holds left, top, right and bottom, so z and w are the edges that must
                // not pass the cut's 64 by 32.
                EXPECT_LE(command.ClipRect.z, 64);
                EXPECT_LE(command.ClipRect.w, 32);
                // The vertices are looked up as a renderer would: the command's IdxOffset picks
                // the index, and VtxOffset is added to its value.
                for (unsigned int n = 0; n < command.ElemCount; ++n) {
                    const ImDrawVert& vertex = list.VtxBuffer[static_cast<int>(
                        command.VtxOffset + list.IdxBuffer[static_cast<int>(command.IdxOffset + n)])];
                    EXPECT_FALSE(vertex.col == IM_COL32(200, 0, 0, 255)) << "a triangle of the circle";
                }
                triangles += static_cast<int>(command.ElemCount / 3);
            }
        }
        // Without this check, a cut that dropped everything would pass the loops above.
        EXPECT_GT(triangles, 0) << "the text's glyphs and the window's corner stay";
    }
    // The cut went out of scope with the block, and its destructor must have restored the lists by
    // now.
    EXPECT_EQ(snapshot(), before);
}

}  // namespace
}  // namespace zarn::ui
