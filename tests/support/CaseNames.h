// How the cases of a parameterised table read in the list of tests: a test name made from the field that says
// what a case is, for INSTANTIATE_TEST_SUITE_P. Beside it, the table's type gets a one-line PrintTo showing the
// same field, so that --gtest_list_tests (and so ctest -N) prints it instead of the case's bytes:
//
//   struct Case { const char* name; ... };
//   void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }
//   INSTANTIATE_TEST_SUITE_P(Table, Suite, testing::ValuesIn(kCases), testsupport::NameFrom<&Case::name>);
//
// For testing::Combine, one field per element of the tuple: (NameFrom<&Change::name, &Kind::name>) joins
// their names with '_'; the parentheses keep the macro from taking its comma for one of its own. gtest
// refuses, when it registers the tests, a name that comes out empty or twice.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

namespace testsupport {

// A test-name-safe form of a case's label: its letters and digits, each word starting with a capital so that
// "two highs then a low" reads TwoHighsThenALow.
inline std::string Identifier(std::string_view label) {
    std::string name;
    bool wordStart = true;
    for (const char c : label) {
        const auto u = static_cast<unsigned char>(c);
        if (!std::isalnum(u)) {
            wordStart = true;
            continue;
        }
        name += wordStart ? static_cast<char>(std::toupper(u)) : c;
        wordStart = false;
    }
    return name;
}

// The name generator behind NameFrom: each field (a data member, or anything std::invoke takes, giving a text)
// read from the case, or from its element of the tuple.
template <auto... Fields>
struct NameFromFields {
    static_assert(sizeof...(Fields) > 0, "NameFrom takes the field that names a case");

    template <class Param>
    std::string operator()(const testing::TestParamInfo<Param>& info) const {
        if constexpr (sizeof...(Fields) == 1) {
            return Identifier(Label(Fields..., info.param));
        } else {
            return Joined(info.param, std::index_sequence_for<decltype(Fields)...>{});
        }
    }

private:
    template <class Field, class Case>
    static std::string_view Label(Field field, const Case& c) {
        return std::string_view(std::invoke(field, c));
    }

    template <class Tuple, std::size_t... I>
    static std::string Joined(const Tuple& param, std::index_sequence<I...>) {
        static_assert(std::tuple_size_v<Tuple> == sizeof...(Fields), "one field for each element of the tuple");
        constexpr auto fields = std::make_tuple(Fields...);
        std::string name;
        ((name += (I == 0 ? "" : "_") + Identifier(Label(std::get<I>(fields), std::get<I>(param)))), ...);
        return name;
    }
};

template <auto... Fields>
inline constexpr NameFromFields<Fields...> NameFrom{};

}  // namespace testsupport
