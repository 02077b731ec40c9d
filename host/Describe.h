// Listings of the registration as the host received it.
#pragma once

#include <string>
#include <vector>

#include "Host.h"

namespace tavrel::host {

// Ends with the number of classes and methods (global ones and members).
std::string DescribeText(const std::vector<Registration>& registrations);
// One JSON array, one entry per registration call, in order.
std::string DescribeJson(const std::vector<Registration>& registrations);
// The class reference for scripts.
std::string DescribeMarkdown(const std::vector<Registration>& registrations);

}  // namespace tavrel::host
