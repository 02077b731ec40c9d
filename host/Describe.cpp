#include "Describe.h"

#include <cstdio>

#include "MemberDescriptions.h"

namespace tavrel::host {
namespace {

std::string Access(const PropertyInfo& p) {
    if (p.readable && p.writable) return "read/write";
    if (p.readable) return "read-only";
    if (p.writable) return "write-only";
    return "no access";
}

std::string JsonList(const std::vector<std::string>& items) {
    std::string out = "[";
    for (size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + JsonString(items[i]);
    return out + "]";
}

std::string JsonBool(bool value) { return value ? "true" : "false"; }

std::string JsonProperty(const PropertyInfo& p) {
    return "{\"name\": " + JsonString(p.name) + ", \"type\": " + JsonString(p.type) +
           ", \"group\": " + (p.group ? JsonString(*p.group) : "null") + ", \"readable\": " + JsonBool(p.readable) +
           ", \"writable\": " + JsonBool(p.writable) + ", \"direct\": " + JsonBool(p.direct) +
           ", \"param\": " + std::to_string(p.param) + "}";
}

std::string JsonProperties(const std::vector<PropertyInfo>& properties) {
    std::string out = "[";
    for (size_t i = 0; i < properties.size(); ++i) out += (i ? ", " : "") + JsonProperty(properties[i]);
    return out + "]";
}

std::string JsonEntry(const Registration& r) {
    switch (r.kind) {
        case Registration::Kind::Method:
            return "{\"kind\": \"method\", \"declaration\": " + JsonString(r.declaration) + "}";
        case Registration::Kind::Class:
            return "{\"kind\": \"class\", \"name\": " + JsonString(r.name) +
                   ", \"super\": " + (r.superName ? JsonString(*r.superName) : "null") +
                   ", \"dataSize\": " + std::to_string(r.dataSize) + ", \"properties\": " + JsonProperties(r.properties) +
                   ", \"methods\": " + JsonList(r.methods) + ", \"events\": " + JsonList(r.events) + "}";
        case Registration::Kind::Extension:
            return "{\"kind\": \"extension\", \"name\": " + JsonString(r.name) +
                   ", \"properties\": " + JsonProperties(r.properties) + ", \"methods\": " + JsonList(r.methods) +
                   ", \"events\": " + JsonList(r.events) + "}";
    }
    return "{}";
}

void TextMembers(std::string& out, const Registration& r) {
    for (auto& p : r.properties) {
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
    const char* text = FindMemberDescription(scope, role, member);
    return text ? text : "(no description)";
}

void MarkdownMembers(std::string& out, const Registration& r) {
    if (!r.properties.empty()) {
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
    if (r.properties.empty() && r.methods.empty() && r.events.empty()) out += "No members.\n\n";
}

}  // namespace

std::string JsonString(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            default:
                if (c < 0x20) {
                    char buffer[8];
                    std::snprintf(buffer, sizeof buffer, "\\u%04x", c);
                    out += buffer;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out + "\"";
}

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
    return out;
}

std::string DescribeJson(const std::vector<Registration>& registrations) {
    if (registrations.empty()) return "[]\n";
    std::string out = "[\n";
    for (size_t i = 0; i < registrations.size(); ++i)
        out += "  " + JsonEntry(registrations[i]) + (i + 1 < registrations.size() ? ",\n" : "\n");
    return out + "]\n";
}

std::string DescribeMarkdown(const std::vector<Registration>& registrations) {
    std::string out = "# Class reference\n\nGenerated by `tavrel-host describe --markdown` from what the plugin registers.\n\n";
    out += "## Global methods\n\n";
    for (auto& r : registrations)
        if (r.kind == Registration::Kind::Method)
            out += "- `" + r.declaration + "`: " + Described(kGlobalScope, MemberRole::Method, r.declaration) + "\n";
    out += "\n## Classes\n\n";
    for (auto& r : registrations) {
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
    std::vector<std::string> missing = MembersWithoutDescription(registrations);
    if (!missing.empty()) {
        out += "## Members without a description\n\n";
        for (auto& m : missing) out += "- " + m + "\n";
    }
    return out;
}

}  // namespace tavrel::host
