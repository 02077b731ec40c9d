// What each class offers a script, built once from the registration as the
// host received it: properties, methods with their parsed declarations, events.
#pragma once

#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "Declaration.h"
#include "Host.h"

namespace tavrel::host::lua {

struct MemberDeclaration {
    std::string text;  // as registered
    Declaration decl;
};

struct ClassEntry {
    std::string name;
    const ClassEntry* super = nullptr;
    std::vector<PropertyInfo> properties;
    std::vector<MemberDeclaration> methods;
    std::vector<MemberDeclaration> events;

    bool IsA(const ClassEntry* other) const;
};

class Catalog {
public:
    void Build(const std::vector<Registration>& registrations);

    const ClassEntry* Find(std::string_view name) const;  // null for an unknown class
    const ClassEntry& Root() const { return *Find("Object"); }

    // Nearest class first, as the host looks them up.
    const PropertyInfo* FindProperty(const ClassEntry& cls, std::string_view name) const;
    const MemberDeclaration* FindEvent(const ClassEntry& cls, std::string_view name) const;
    // Nearest class first; an overload whose parameter types an earlier one
    // already has is hidden, as in the host.
    std::vector<const MemberDeclaration*> FindMethods(const ClassEntry& cls, std::string_view name) const;
    std::vector<const MemberDeclaration*> FindGlobals(std::string_view name) const;
    MemberKind KindOf(const ClassEntry& cls, std::string_view name) const;
    std::vector<std::string> EventNames(const ClassEntry& cls) const;

    const std::vector<const ClassEntry*>& PluginClasses() const { return pluginClasses_; }
    const std::vector<std::string>& GlobalNames() const { return globalNames_; }

private:
    ClassEntry& Add(std::string name, const ClassEntry* super);
    ClassEntry* FindMutable(std::string_view name);

    std::deque<ClassEntry> classes_;  // stable addresses
    std::vector<const ClassEntry*> pluginClasses_;
    std::vector<MemberDeclaration> globals_;
    std::vector<std::string> globalNames_;
};

}  // namespace tavrel::host::lua
