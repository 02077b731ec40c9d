/*
 * Turns the host's registrations into a set of classes linked by super pointers, and answers what
 * a name means on one of them. Build runs first and parses each declaration; the finders only
 * read, walking from the given class up through its supers, so the nearest class decides. They
 * hand out pointers into the catalog's own storage, so the catalog must outlive their callers, and
 * no member may be added once such pointers are held.
 */
#include "lua/Catalog.h"

namespace tavrel::host::lua {
namespace {

MemberDeclaration Parse(const std::string& text) {
    auto decl = ParseDeclaration(text);
    // The host refused malformed declarations at load; keep the name only.
    return MemberDeclaration{text, decl ? *decl : Declaration{text, {}, ""}};
}

// Looks at count, order and types only. Two methods that differ just in parameter names or in what
// they return count as the same overload.
bool SameParameters(const Declaration& a, const Declaration& b) {
    if (a.params.size() != b.params.size()) return false;
    for (size_t i = 0; i < a.params.size(); ++i)
        if (a.params[i].type != b.params[i].type) return false;
    return true;
}

}  // namespace

// A class is its own kind too. A null other gives false, since the walk ends before it would
// compare a null.
bool ClassEntry::IsA(const ClassEntry* other) const {
    for (const ClassEntry* c = this; c; c = c->super)
        if (c == other) return true;
    return false;
}

// The deque keeps its elements in place when it grows at the end, so the returned reference and
// the super pointers taken from it survive later calls.
ClassEntry& Catalog::Add(std::string name, const ClassEntry* super) {
    classes_.push_back(ClassEntry{std::move(name), super, {}, {}, {}});
    return classes_.back();
}

ClassEntry* Catalog::FindMutable(std::string_view name) {
    for (ClassEntry& c : classes_)
        if (c.name == name) return &c;
    return nullptr;
}

const ClassEntry* Catalog::Find(std::string_view name) const {
    for (const ClassEntry& c : classes_)
        if (c.name == name) return &c;
    return nullptr;
}

// Takes the registrations in order, so a superclass or an extended class has to come earlier in
// the list. A class whose super is not found hangs from Object instead; an extension of a class
// not found is dropped.
void Catalog::Build(const std::vector<Registration>& registrations) {
    // The host's own classes.
    ClassEntry& root = Add("Object", nullptr);
    Add("SystemClass", &root);
    Add("OutOfBoundsException", &root);
    for (const Registration& r : registrations) {
        ClassEntry* cls = nullptr;
        switch (r.kind) {
            case Registration::Kind::Method:
                globals_.push_back(Parse(r.declaration));
                // The declaration just pushed is counted as well, so a size of 1 marks the first
                // overload. Three overloads of one name give 1, 2 and 3, and the name is listed
                // once.
                if (FindGlobals(r.name).size() == 1) globalNames_.push_back(r.name);
                // A global method belongs to no class: cls is still null here and must not reach
                // the loops below.
                continue;
            case Registration::Kind::Class: {
                const ClassEntry* super = Find(r.superName ? *r.superName : "Object");
                cls = &Add(r.name, super ? super : &root);
                pluginClasses_.push_back(cls);
                break;
            }
            case Registration::Kind::Extension:
                cls = FindMutable(r.name);
                if (!cls) continue;
                break;
        }
        // An extension's members land behind those the class already has, so on equal names the
        // earlier ones are found first.
        for (const PropertyInfo& p : r.properties) cls->properties.push_back(p);
        for (const std::string& m : r.methods) cls->methods.push_back(Parse(m));
        for (const std::string& e : r.events) cls->events.push_back(Parse(e));
    }
}

const PropertyInfo* Catalog::FindProperty(const ClassEntry& cls, std::string_view name) const {
    for (const ClassEntry* c = &cls; c; c = c->super)
        for (const PropertyInfo& p : c->properties)
            if (p.name == name) return &p;
    return nullptr;
}

const MemberDeclaration* Catalog::FindEvent(const ClassEntry& cls, std::string_view name) const {
    for (const ClassEntry* c = &cls; c; c = c->super)
        for (const MemberDeclaration& e : c->events)
            if (e.decl.name == name) return &e;
    return nullptr;
}

std::vector<const MemberDeclaration*> Catalog::FindMethods(const ClassEntry& cls, std::string_view name) const {
    std::vector<const MemberDeclaration*> found;
    for (const ClassEntry* c = &cls; c; c = c->super)
        for (const MemberDeclaration& m : c->methods) {
            if (m.decl.name != name) continue;
            bool hidden = false;
            // Overloads found so far come from this class or a nearer one, so they win. If a class
            // declares F(Integer) and its super declares F(Integer) and F(String), the result is
            // the class's F(Integer), then the super's F(String).
            for (const MemberDeclaration* f : found) hidden |= SameParameters(f->decl, m.decl);
            if (!hidden) found.push_back(&m);
        }
    return found;
}

std::vector<const MemberDeclaration*> Catalog::FindGlobals(std::string_view name) const {
    std::vector<const MemberDeclaration*> found;
    for (const MemberDeclaration& m : globals_)
        if (m.decl.name == name) found.push_back(&m);
    return found;
}

// The order settles a name used twice: a property hides a method, and a method hides an event.
MemberKind Catalog::KindOf(const ClassEntry& cls, std::string_view name) const {
    if (FindProperty(cls, name)) return MemberKind::Property;
    if (!FindMethods(cls, name).empty()) return MemberKind::Method;
    if (FindEvent(cls, name)) return MemberKind::Event;
    return MemberKind::None;
}

// Nearest class first and without removing duplicates: an event declared again by a subclass is
// listed twice.
std::vector<std::string> Catalog::EventNames(const ClassEntry& cls) const {
    std::vector<std::string> names;
    for (const ClassEntry* c = &cls; c; c = c->super)
        for (const MemberDeclaration& e : c->events) names.push_back(e.decl.name);
    return names;
}

}  // namespace tavrel::host::lua
