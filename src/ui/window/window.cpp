#include "ui/window/window.hpp"

#include <chrono>
#include <memory>

#include <GLFW/glfw3.h>
#include <imgui.h>
#include <imgui_impl_glfw.h>
#include <imgui_impl_opengl3.h>

#include "ui/screens/app_frame.hpp"
#include "ui/screens/fonts.hpp"
#include "ui/screens/frame_trace.hpp"
#include "ui/screens/theme.hpp"
#include "ui/state/app.hpp"
#include "ui/window/desktop_window.hpp"
#include "ui/window/frame_presenter.hpp"
#include "ui/window/window_visibility.hpp"

namespace zarn::ui {

namespace {

constexpr int window_width = 390;
constexpr int window_height = 860;
constexpr int minimum_width = 360;
constexpr int minimum_height = 620;
// A window nobody sees wakes for arriving results (they post an event) and for the
// application's timers, which need no more.
constexpr auto unseen_wait = std::chrono::seconds(1);

// GLFW reports failures through a callback; the last description is what the user sees.
std::string& last_glfw_error() {
    static std::string text;
    return text;
}

std::unexpected<std::string> glfw_failure(const char* fallback) {
    const std::string& text = last_glfw_error();
    return std::unexpected(text.empty() ? std::string(fallback) : text);
}

struct GlfwSession {
    ~GlfwSession() { glfwTerminate(); }
};

struct ImGuiSession {
    ImGuiSession() { ImGui::CreateContext(); }
    ~ImGuiSession() { ImGui::DestroyContext(); }
};

void draw_frame(ZarnUiApp& app, FramePresenter& presenter, std::chrono::milliseconds& delay) {
    FrameTrace& trace = FrameTrace::instance();
    trace.begin_frame();
    ImGui_ImplOpenGL3_NewFrame();
    ImGui_ImplGlfw_NewFrame();
    ImGui::NewFrame();
    delay = draw_app_frame(app);
    ImGui::Render();
    const std::size_t drawn = presenter.present(*ImGui::GetDrawData());
    trace.fact("drawn_pixels", drawn);
    trace.end_frame();
}

}  // namespace

std::expected<void, std::string> run_window() {
    if (auto installed = fonts::check_installed(); !installed) return std::unexpected(installed.error());
    glfwSetErrorCallback([](int, const char* description) { last_glfw_error() = description ? description : ""; });
    if (!glfwInit()) return glfw_failure("the window system could not be initialised");
    GlfwSession glfw;

    glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 0);
    GLFWwindow* window = glfwCreateWindow(window_width, window_height, "ZARN VPN", nullptr, nullptr);
    if (!window) return glfw_failure("the window could not be created");
    glfwSetWindowSizeLimits(window, minimum_width, minimum_height, GLFW_DONT_CARE, GLFW_DONT_CARE);
    glfwMakeContextCurrent(window);
    glfwSwapInterval(1);

    ImGuiSession imgui;
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;  // window places are not remembered between runs
    io.LogFilename = nullptr;
    if (auto loaded = fonts::load(io); !loaded) return std::unexpected(loaded.error());
    theme::configure(ImGui::GetStyle());
    if (!ImGui_ImplGlfw_InitForOpenGL(window, true)) return glfw_failure("the window could not be set up");
    if (!ImGui_ImplOpenGL3_Init("#version 130")) {
        ImGui_ImplGlfw_Shutdown();
        return std::unexpected(std::string("OpenGL 3 could not be set up"));
    }

    {
        // glfwPostEmptyEvent may be called from any thread: a result wakes the loop.
        ZarnUiApp app([] { glfwPostEmptyEvent(); });
        std::chrono::milliseconds delay{0};
        FramePresenter presenter(window);
        WindowVisibility visibility(window);
        glfwSetWindowUserPointer(window, &presenter);
        // Exposed or resized: what was on screen is gone, so the next frame is shown.
        glfwSetWindowRefreshCallback(
            window, [](GLFWwindow* lost) { static_cast<FramePresenter*>(glfwGetWindowUserPointer(lost))->exposed(); });
        // The session bus, the tray and the notifications; run each turn, drawn or not.
        DesktopWindow desktop(window, app);
        auto next_frame = std::chrono::steady_clock::now();
        while (!glfwWindowShouldClose(window)) {
            desktop.wait(next_frame);
            // Between the wait and GLFW's reading of the events, which drops the
            // visibility events it has no use for.
            visibility.update();
            glfwPollEvents();
            desktop.step();
            if (visibility.seen()) {
                draw_frame(app, presenter, delay);
            } else {
                delay = unseen_wait;
            }
            next_frame = std::chrono::steady_clock::now() + delay;
        }
        glfwSetWindowRefreshCallback(window, nullptr);
        // Gone from the screen at once, while the app's end waits for a settings save
        // still on its way to the disk.
        glfwHideWindow(window);
    }
    ImGui_ImplOpenGL3_Shutdown();
    ImGui_ImplGlfw_Shutdown();
    glfwDestroyWindow(window);
    return {};
}

}  // namespace zarn::ui
