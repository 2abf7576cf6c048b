// A notification's body is read as markup by the server: text from outside shows as text.

#include "ui/gateways/desktop_notifier.hpp"

#include <gtest/gtest.h>

namespace zarn::ui {
namespace {

TEST(NotificationBody, MarkupFromOutsideShowsAsText) {
    EXPECT_EQ(notification_body("TrustTunnel exited: exit status 1"), "TrustTunnel exited: exit status 1");
    EXPECT_EQ(notification_body("<a href=\"file:///etc\">x</a> & <img src=y/>"),
              "&lt;a href=\"file:///etc\"&gt;x&lt;/a&gt; &amp; &lt;img src=y/&gt;");
    EXPECT_EQ(notification_body("&amp;"), "&amp;amp;");
}

}  // namespace
}  // namespace zarn::ui
