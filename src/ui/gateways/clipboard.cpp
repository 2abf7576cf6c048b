#include "ui/gateways/clipboard.hpp"

#include <GLFW/glfw3.h>

namespace zarn::ui {

std::expected<void, std::string> copy_to_clipboard(const std::string& text) {
    // Drain an older error, so that only this call's failure is reported.
    glfwGetError(nullptr);
    GLFWwindow* window = glfwGetCurrentContext();
    const char* description = nullptr;
    if (!window) return std::unexpected(std::string("copy failed: no window to own the clipboard"));
    glfwSetClipboardString(window, text.c_str());
    if (glfwGetError(&description) != GLFW_NO_ERROR)
        return std::unexpected(std::string("copy failed: ") + (description ? description : "unknown error"));
    return {};
}

}  // namespace zarn::ui
