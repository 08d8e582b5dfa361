/*
 * Checks how KapFormat puts streamed arguments into the numbered placeholders of a pattern. A
 * placeholder is a percent sign and one digit from 1 to 9; one without a matching argument stays
 * in the text as it is.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kap/KapFormat.h"

namespace {

struct FormatCase {
    const char* pattern;
    std::vector<std::string> arguments;
    const char* expected;
};

TEST(KapFormat, FillsPlaceholders) {
    const FormatCase cases[] = {
        {"Unable to open message file\n %1.",
         {"/p/ToOrinServer.txt"},
         "Unable to open message file\n /p/ToOrinServer.txt."},
        {"no placeholders", {}, "no placeholders"},
        {"%1 and %2", {"a", "b"}, "a and b"},
        {"%2 before %1", {"a", "b"}, "b before a"},
        {"%1%1", {"x"}, "xx"},
        {"%9", {"1", "2", "3", "4", "5", "6", "7", "8", "nine"}, "nine"},
        {"%10", {"one"}, "one0"},
        {"missing %1 and %2", {"a"}, "missing a and %2"},
        {"no argument %1", {}, "no argument %1"},
        {"not placeholders: %0 %a % %", {"x"}, "not placeholders: %0 %a % %"},
        {"%%1", {"x"}, "%x"},
        {"empty argument [%1]", {""}, "empty argument []"},
        {"extra arguments %1", {"a", "unused"}, "extra arguments a"},
        // Inserted text is never scanned again.
        {"%1 %2", {"%2", "b"}, "%2 b"},
        {"%1", {"%1%1"}, "%1%1"},
    };
    for (const FormatCase& c : cases) {
        KapFormat format(c.pattern);
        // Arguments are numbered in the order they are streamed, the first one filling %1. Only
        // one digit is read, so "%10" with the argument "one" gives "one0".
        for (const std::string& argument : c.arguments) format << argument;
        // The text is read twice, by conversion and by str(), so reading must not use up the
        // arguments.
        EXPECT_EQ(static_cast<std::string>(format), c.expected) << c.pattern;
        EXPECT_EQ(format.str(), c.expected) << c.pattern;
    }
}

}  // namespace
