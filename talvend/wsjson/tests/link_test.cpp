#include <gtest/gtest.h>
TEST(WsLink, Placeholder) {}
