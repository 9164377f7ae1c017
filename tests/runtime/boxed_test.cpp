#include "velk/boxed.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

TEST(Boxed, HoldsAnOptionalValueOnTheHeapWithValueSemantics) {
    velk::Boxed<std::vector<std::string>> empty;
    EXPECT_FALSE(empty);
    EXPECT_THROW(empty.value(), std::bad_optional_access);
    EXPECT_LT(sizeof(empty), sizeof(std::optional<std::vector<std::string>>));

    std::optional<std::vector<std::string>> given = std::vector<std::string>{"a", "b"};
    velk::Boxed<std::vector<std::string>> box;
    box = given;  // from an optional, as members built from one are
    ASSERT_TRUE(box);
    EXPECT_EQ(box->size(), 2u);

    auto copy = box;  // a copy owns its own value
    copy->push_back("c");
    EXPECT_EQ(box->size(), 2u);
    EXPECT_EQ(copy->size(), 3u);

    auto moved = std::move(copy);
    EXPECT_EQ((*moved)[2], "c");

    box = std::nullopt;
    EXPECT_FALSE(box);
    box.emplace(1, "x");
    EXPECT_EQ(box.value(), std::vector<std::string>{"x"});
    box.reset();
    EXPECT_FALSE(box.has_value());
}
