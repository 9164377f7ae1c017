#include "velk/boxed.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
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

TEST(Held, AlwaysReadsAsAValueAndCopiesOwnTheirs) {
    using Names = std::vector<std::string>;
    EXPECT_LT(sizeof(velk::Held<Names>), sizeof(Names));

    const velk::Held<Names> fresh;
    EXPECT_TRUE(fresh->empty());  // reads as Names{} without one being made

    velk::Held<Names> held(Names{"a"});
    held->push_back("b");  // a change reaches the held value
    EXPECT_EQ(*held, (Names{"a", "b"}));

    velk::Held<Names> copy = held;
    copy->push_back("c");
    EXPECT_EQ(held->size(), 2u);
    EXPECT_EQ(copy->size(), 3u);

    velk::Held<Names> moved = std::move(held);
    EXPECT_EQ(moved->size(), 2u);
    const auto& after = held;
    EXPECT_TRUE(after->empty());  // a moved-from one reads as Names{} again
    held->push_back("d");         // and takes a value of its own when changed
    EXPECT_EQ(*held, Names{"d"});
    EXPECT_EQ(moved->size(), 2u);

    copy = fresh;  // assigning an untouched one gives back Names{}
    EXPECT_TRUE(std::as_const(copy)->empty());
}
