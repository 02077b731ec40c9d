/*
 * Checks how the generated Markdown reference treats members with and without a description. The
 * helpers build registrations by hand, DescribeMarkdown renders them, and the tests look for the
 * closing list of undescribed members and for single lines in the text. No script or plugin is
 * run.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Describe.h"
#include "Host.h"
#include "MemberDescriptions.h"

using tavrel::host::DescribeMarkdown;
using tavrel::host::PropertyInfo;
using tavrel::host::Registration;

namespace {

Registration GlobalMethod(std::string declaration) {
    Registration r;
    r.kind = Registration::Kind::Method;
    r.declaration = std::move(declaration);
    return r;
}

// The lists hold property names but full declarations for methods and events, because a
// description depends on the declaration and not just on the name.
Registration Class(std::string name, std::vector<std::string> properties, std::vector<std::string> methods,
                   std::vector<std::string> events) {
    Registration r;
    r.kind = Registration::Kind::Class;
    r.name = std::move(name);
    // Each property gets the same type and flags, which the reference shows as an Integer that is
    // read-only.
    for (auto& p : properties) r.properties.push_back(PropertyInfo{p, "Integer", {}, true, false, false, 0});
    r.methods = std::move(methods);
    r.events = std::move(events);
    return r;
}

}  // namespace

// The list keeps the order of registration and, within a class, puts properties before methods
// before events. Port, ReadAll and Disconnected are missing from it because they have
// descriptions.
TEST(MemberDescriptions, TheReferenceListsEveryMemberThatHasNone) {
    std::vector<Registration> registrations = {
        GlobalMethod("TSPoll"),
        GlobalMethod("Zap(n as Integer)"),
        Class("Gizmo", {"Speed"}, {"Spin() as Integer"}, {"Spun(turns as Integer)"}),
        // Known names in the wrong role, or with another declaration, have none.
        Class("TCPEndpoint", {"Close", "Port"}, {"Read(n as Integer) as String", "ReadAll() as String"},
              {"Disconnected"}),
    };
    std::string markdown = DescribeMarkdown(registrations);
    // Takes everything from the heading to the end, so the comparison also proves that nothing
    // follows the list. If the heading were absent, substr would throw and the test would fail.
    std::string missing = markdown.substr(markdown.find("## Members without a description"));
    EXPECT_EQ(missing,
              "## Members without a description\n\n"
              "- global method Zap(n as Integer)\n"
              "- Gizmo property Speed\n"
              "- Gizmo method Spin() as Integer\n"
              "- Gizmo event Spun(turns as Integer)\n"
              "- TCPEndpoint property Close\n"
              "- TCPEndpoint method Read(n as Integer) as String\n");
    // Described members carry their line; the others say they have none.
    EXPECT_NE(markdown.find("- `TSPoll`: Raises the oldest queued event"), std::string::npos);
    EXPECT_NE(markdown.find("| `Speed` | Integer | read-only | (no description) |"), std::string::npos);
    EXPECT_NE(markdown.find("- `Disconnected`: The connection ended"), std::string::npos);
}

TEST(MemberDescriptions, AFullyDescribedRegistrationHasNoListOfMissingMembers) {
    std::vector<Registration> registrations = {
        GlobalMethod("TSErrorToString(errCode as Integer) as String"),
        Class("TCPListener", {"Port", "Listening"}, {"Listen as Boolean", "Stop"}, {"Bound"}),
    };
    // Asks the function behind the list as well as the text, so that an empty list also means no
    // heading.
    EXPECT_TRUE(tavrel::host::MembersWithoutDescription(registrations).empty());
    EXPECT_EQ(DescribeMarkdown(registrations).find("Members without a description"), std::string::npos);
}
