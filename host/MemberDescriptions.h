// One line for each member the plugin registers, shown by the class
// reference (describe --markdown): what it does, when an event is raised,
// what a failure answers.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "Host.h"

namespace tavrel::host {

enum class MemberRole { Property, Method, Event };

// The scope of a global method; classes are named, the members added to the
// host's class by theirs ("SystemClass").
inline constexpr std::string_view kGlobalScope = "";

// The line for a member: a property by its name, a method or an event by its
// declaration exactly as registered. Null when the table has none.
const char* FindMemberDescription(std::string_view scope, MemberRole role, std::string_view member);

// Every registered member without a line, one entry each, such as
// "TCPEndpoint property Lookahead" or "global method TSPoll".
std::vector<std::string> MembersWithoutDescription(const std::vector<Registration>& registrations);

}  // namespace tavrel::host
