// The custom widgets, driven frame by frame on a toolkit context with no window: what
// they draw is read back from the frame's draw list.

#include <functional>
#include <string>

#include <gtest/gtest.h>
#include <imgui.h>

#include "ui/screens/fonts.hpp"
#include "ui/screens/palette.hpp"
#include "ui/screens/theme.hpp"
#include "ui/screens/widgets.hpp"

namespace zarn::ui {
namespace {

// The context lives through a whole test, so hover and mouse button state carry over from one
// frame to the next. A click therefore has to be played as several frames.
class Widgets : public ::testing::Test {
protected:
    void SetUp() override {
        ImGui::CreateContext();
        ImGuiIO& io = ImGui::GetIO();
        io.IniFilename = nullptr;
        io.DisplaySize = ImVec2(390, 860);
        io.DeltaTime = 1.0f / 60;
        auto loaded = fonts::load(io);
        ASSERT_TRUE(loaded) << loaded.error();
        theme::configure(ImGui::GetStyle());
    }
    void TearDown() override { ImGui::DestroyContext(); }

    // One frame with `body` drawn in a window at the origin; the window's draw list after it.
    const ImDrawList& frame(const std::function<void()>& body) {
        ImGui::NewFrame();
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImVec2(390, 400));
        ImGui::Begin("test", nullptr, ImGuiWindowFlags_NoDecoration);
        body();
        // The list is fetched before End, while the test window is still the current one. It is
        // read after Render and is good only until the next frame() call.
        list_ = ImGui::GetWindowDrawList();
        ImGui::End();
        ImGui::Render();
        return *list_;
    }

    // The mean x of the vertices drawn in `colour`, and how many there were.
    static std::pair<float, int> vertices_in(const ImDrawList& list, ImU32 colour) {
        float sum = 0;
        int count = 0;
        for (const ImDrawVert& vertex : list.VtxBuffer)
            if (vertex.col == colour) sum += vertex.pos.x, ++count;
        // With no matching vertex the mean is given as 0, which avoids dividing by zero; the count
        // tells that apart from a real mean of 0.
        return {count ? sum / static_cast<float>(count) : 0, count};
    }

    ImDrawList* list_ = nullptr;
};

TEST_F(Widgets, ASwitchClickedWhileOffIsDrawnOnInThatSameFrame) {
    bool on = false;
    ImVec2 min;
    ImVec2 max;
    bool clicked = false;
    // The item rectangle belongs to the last widget submitted, so it has to be read right after
    // the switch, inside the frame.
    auto draw = [&] {
        clicked = widgets::toggle_switch(on);
        min = ImGui::GetItemRectMin();
        max = ImGui::GetItemRectMax();
    };
    frame(draw);
    EXPECT_EQ(max.x - min.x, 47);
    EXPECT_EQ(max.y - min.y, 28);
    auto [knob_x, knob_count] = vertices_in(*list_, palette::bright_text);
    // The knob's centre sits half the 28 height in from the left edge when off, and equally far
    // from the right edge when on.
    EXPECT_NEAR(knob_x, min.x + 14, 0.5);
    EXPECT_GT(vertices_in(*list_, palette::rgb(86, 86, 92)).second, 0);

    ImGuiIO& io = ImGui::GetIO();
    // Hovering, pressing and releasing take a frame each, because the toolkit samples the mouse in
    // NewFrame. The click counts on release, so the pressed frame must still report none.
    io.MousePos = ImVec2((min.x + max.x) / 2, (min.y + max.y) / 2);
    frame(draw);
    io.MouseDown[0] = true;
    frame(draw);
    EXPECT_FALSE(clicked);
    io.MouseDown[0] = false;
    const ImDrawList& released = frame(draw);
    EXPECT_TRUE(clicked);
    EXPECT_TRUE(on);
    EXPECT_NEAR(vertices_in(released, palette::bright_text).first, max.x - 14, 0.5);
    EXPECT_GT(vertices_in(released, palette::green).second, 0);
    EXPECT_EQ(vertices_in(released, palette::rgb(86, 86, 92)).second, 0);
}

TEST_F(Widgets, APillIsAtLeast101WideInsideItsMargins) {
    float short_width = 0;
    float long_width = 0;
    frame([&] {
        widgets::protection_pill("On", palette::green);
        short_width = ImGui::GetItemRectSize().x;
        widgets::protection_pill("A much longer pill text than the column", palette::red);
        long_width = ImGui::GetItemRectSize().x;
    });
    // The item's width includes a margin of 9 on each side, so the shortest pill measures 101 + 18
    // = 119.
    EXPECT_EQ(short_width, 101 + 2 * 9);
    EXPECT_GT(long_width, 101 + 2 * 9);
    // The fill is the colour at alpha 44.
    EXPECT_GT(vertices_in(*list_, palette::with_alpha(palette::green, 44)).second, 0);
}

TEST_F(Widgets, ARouteButtonClickMakesItsModeCurrent) {
    ConnectMode mode = ConnectMode::fastest;
    ImVec2 stable_centre;
    // All four buttons share one mode variable, and index 1 stands for the stable route. Its
    // rectangle is read before SameLine and the next button replace it as the last item.
    auto draw = [&] {
        for (int index = 0; index < 4; ++index) {
            widgets::route_button(mode, index);
            if (index == 1)
                stable_centre = ImVec2((ImGui::GetItemRectMin().x + ImGui::GetItemRectMax().x) / 2,
                                       (ImGui::GetItemRectMin().y + ImGui::GetItemRectMax().y) / 2);
            ImGui::SameLine();
        }
    };
    frame(draw);
    ImGuiIO& io = ImGui::GetIO();
    // The centre is known only once the first frame has laid the buttons out, so the mouse moves
    // there afterwards.
    io.MousePos = stable_centre;
    frame(draw);
    io.MouseDown[0] = true;
    frame(draw);
    io.MouseDown[0] = false;
    frame(draw);
    EXPECT_EQ(mode, ConnectMode::stable);
}

}  // namespace
}  // namespace zarn::ui
