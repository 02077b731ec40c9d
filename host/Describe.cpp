/*
 * Renders the recorded registrations as plain text, JSON or a Markdown reference. Each of the
 * three public functions walks the same vector without changing it and appends to one string,
 * leaving the members to a helper for its format. Text and JSON keep the order of registration,
 * while Markdown makes separate passes for global methods, classes and extensions. The Markdown
 * output also draws on the description table, and closes with a list of members that have no entry
 * there.
 */
#include "Describe.h"

#include <nlohmann/json.hpp>

#include "MemberDescriptions.h"

namespace tavrel::host {
namespace {

using Json = nlohmann::ordered_json;

std::string Access(const PropertyInfo& p) {
    if (p.readable && p.writable) return "read/write";
    if (p.readable) return "read-only";
    if (p.writable) return "write-only";
    return "no access";
}

// One entry to a line, with a space after each comma and colon: the layout
// this listing has always had, which compact dump() does not give.
void JsonLine(const Json& value, std::string& out) {
    // Recurses through objects and arrays and leaves only scalars to dump(). The separator starts
    // empty and becomes ", " after the first entry, so nothing trails the last one.
    if (value.is_object()) {
        const char* separator = "";
        out += '{';
        for (const auto& item : value.items()) {
            // The key goes through Json to be quoted and escaped. This dump() is the strict one,
            // which throws on bytes that are not UTF-8; the keys are the fixed names set in
            // JsonProperties and JsonEntry, so that does not arise.
            out += separator + Json(item.key()).dump() + ": ";
            JsonLine(item.value(), out);
            separator = ", ";
        }
        out += '}';
    } else if (value.is_array()) {
        const char* separator = "";
        out += '[';
        for (const Json& element : value) {
            out += separator;
            JsonLine(element, out);
            separator = ", ";
        }
        out += ']';
    } else {
        // Bytes that are not UTF-8 become U+FFFD rather than failing the listing.
        out += value.dump(-1, ' ', false, Json::error_handler_t::replace);
    }
}

// An absent value is written as null, which keeps it distinct from an empty string.
Json JsonOptional(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

Json JsonProperties(const std::vector<PropertyInfo>& properties) {
    // Made an array explicitly: a default Json is null, and a class without properties would then
    // print null instead of [].
    Json out = Json::array();
    for (const PropertyInfo& p : properties)
        out.push_back({{"name", p.name},
                       {"type", p.type},
                       {"group", JsonOptional(p.group)},
                       {"readable", p.readable},
                       {"writable", p.writable},
                       {"direct", p.direct},
                       {"param", p.param}});
    return out;
}

Json JsonEntry(const Registration& r) {
    // A braced list whose elements are all pairs starting with a string becomes a JSON object.
    // Adding an element of another shape would turn the whole entry into an array. The keys print
    // in the order written here, because ordered_json keeps insertion order.
    switch (r.kind) {
        case Registration::Kind::Method: return {{"kind", "method"}, {"declaration", r.declaration}};
        case Registration::Kind::Class:
            return {{"kind", "class"},
                    {"name", r.name},
                    {"super", JsonOptional(r.superName)},
                    {"dataSize", r.dataSize},
                    {"properties", JsonProperties(r.properties)},
                    {"methods", r.methods},
                    {"events", r.events}};
        case Registration::Kind::Extension:
            return {{"kind", "extension"},
                    {"name", r.name},
                    {"properties", JsonProperties(r.properties)},
                    {"methods", r.methods},
                    {"events", r.events}};
    }
    // Reached only by a kind outside the three cases above, which is listed as {}.
    return Json::object();
}

// Only exactly one takes the singular: "1 class", but "0 classes" and "2 classes".
std::string Counted(size_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

void TextMembers(std::string& out, const Registration& r) {
    for (auto& p : r.properties) {
        // Param is printed as an offset for a direct property and as a plain parameter otherwise,
        // for example "  property Port as Integer  [read/write, param 3]".
        out += "  property " + p.name + " as " + p.type + "  [" + Access(p);
        if (p.direct) out += ", direct field at " + std::to_string(p.param);
        else out += ", param " + std::to_string(p.param);
        if (p.group) out += ", group " + *p.group;
        out += "]\n";
    }
    for (auto& m : r.methods) out += "  method " + m + "\n";
    for (auto& e : r.events) out += "  event " + e + "\n";
}

// A member's line of the reference; the check of scripts/docs lists the
// members that have none.
std::string Described(std::string_view scope, MemberRole role, const std::string& member) {
    // The lookup uses the same string the listing shows, so for a global method the key is its
    // whole declaration. A null result means that the table has no entry.
    const char* text = FindMemberDescription(scope, role, member);
    return text ? text : "(no description)";
}

void MarkdownMembers(std::string& out, const Registration& r) {
    if (!r.properties.empty()) {
        // A Markdown table needs this header and rule before its rows, so both are written only
        // when there is at least one property.
        out += "| Property | Type | Access | What it does |\n|---|---|---|---|\n";
        for (auto& p : r.properties)
            out += "| `" + p.name + "` | " + p.type + " | " + Access(p) + " | " +
                   Described(r.name, MemberRole::Property, p.name) + " |\n";
        out += "\n";
    }
    if (!r.methods.empty()) {
        out += "Methods:\n\n";
        for (auto& m : r.methods) out += "- `" + m + "`: " + Described(r.name, MemberRole::Method, m) + "\n";
        out += "\n";
    }
    if (!r.events.empty()) {
        out += "Events:\n\n";
        for (auto& e : r.events) out += "- `" + e + "`: " + Described(r.name, MemberRole::Event, e) + "\n";
        out += "\n";
    }
    // Keeps a heading from standing over nothing when all three lists are empty.
    if (r.properties.empty() && r.methods.empty() && r.events.empty()) out += "No members.\n\n";
}

}  // namespace

std::string DescribeText(const std::vector<Registration>& registrations) {
    std::string out;
    for (auto& r : registrations) {
        switch (r.kind) {
            case Registration::Kind::Method: out += "method " + r.declaration + "\n"; break;
            case Registration::Kind::Class:
                out += "class " + r.name + " (super " + (r.superName ? *r.superName : "none") + ", " +
                       std::to_string(r.dataSize) + " bytes)\n";
                TextMembers(out, r);
                break;
            case Registration::Kind::Extension:
                out += "extension " + r.name + "\n";
                TextMembers(out, r);
                break;
        }
    }
    size_t classes = 0, methods = 0, globals = 0;
    for (auto& r : registrations) {
        if (r.kind == Registration::Kind::Class) ++classes;
        if (r.kind == Registration::Kind::Method) ++globals;
        // A global method counts as one and a class or extension adds all its methods. One global
        // method and one class with three methods give "1 class and 4 methods (1 global)
        // registered". Extensions add methods but are not counted as classes.
        methods += r.kind == Registration::Kind::Method ? 1 : r.methods.size();
    }
    out += "\n" + Counted(classes, "class", "classes") + " and " + Counted(methods, "method", "methods") + " (" +
           std::to_string(globals) + " global) registered\n";
    return out;
}

std::string DescribeJson(const std::vector<Registration>& registrations) {
    // Without this, an empty listing would be spread over two lines by the brackets below.
    if (registrations.empty()) return "[]\n";
    std::string out = "[\n";
    for (size_t i = 0; i < registrations.size(); ++i) {
        out += "  ";
        JsonLine(JsonEntry(registrations[i]), out);
        // JSON allows no comma after the last entry, so that one gets only the line break.
        out += i + 1 < registrations.size() ? ",\n" : "\n";
    }
    return out + "]\n";
}

std::string DescribeMarkdown(const std::vector<Registration>& registrations) {
    std::string out =
        "# Class reference\n\nGenerated by `tavrel-host describe --markdown` from what the plugin registers.\n\n";
    out += "## Global methods\n\n";
    for (auto& r : registrations)
        if (r.kind == Registration::Kind::Method)
            out += "- `" + r.declaration + "`: " + Described(kGlobalScope, MemberRole::Method, r.declaration) + "\n";
    out += "\n## Classes\n\n";
    for (auto& r : registrations) {
        // Extensions wait for the next loop, so they follow all the classes even when registered
        // between them.
        if (r.kind != Registration::Kind::Class) continue;
        out += "### " + r.name + "\n\n";
        if (r.superName) out += "Inherits from `" + *r.superName + "`.\n\n";
        MarkdownMembers(out, r);
    }
    for (auto& r : registrations) {
        if (r.kind != Registration::Kind::Extension) continue;
        out += "## Added to " + r.name + "\n\n";
        if (r.name == "SystemClass") out += "Reached through the host's `System` object.\n\n";
        MarkdownMembers(out, r);
    }
    // Collected over all registrations at once; the section is left out when nothing is missing.
    std::vector<std::string> missing = MembersWithoutDescription(registrations);
    if (!missing.empty()) {
        out += "## Members without a description\n\n";
        for (auto& m : missing) out += "- " + m + "\n";
    }
    return out;
}

}  // namespace tavrel::host
