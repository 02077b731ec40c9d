#include "Host.h"

namespace tavrel::host {

class HostCore {
public:
    explicit HostCore(HostOptions o) : options(std::move(o)) {}
    HostOptions options;
    std::vector<Registration> registrations;
};

namespace {
[[noreturn]] void NotYet(const char* what) { throw HostError(std::string(what) + ": not implemented yet"); }
}  // namespace

const char* TypeName(Type type) {
    switch (type) {
        case Type::Nil: return "Nil";
        case Type::Integer: return "Integer";
        case Type::Boolean: return "Boolean";
        case Type::Single: return "Single";
        case Type::Double: return "Double";
        case Type::String: return "String";
        case Type::Object: return "Object";
    }
    return "?";
}

Object::Object(const Object& other) : core_(other.core_), raw_(other.raw_) {}
Object::Object(Object&& other) noexcept : core_(other.core_), raw_(other.raw_) { other.raw_ = nullptr; }
Object& Object::operator=(const Object& other) { core_ = other.core_; raw_ = other.raw_; return *this; }
Object& Object::operator=(Object&& other) noexcept { core_ = other.core_; raw_ = other.raw_; other.raw_ = nullptr; return *this; }
Object::~Object() = default;
Object::Object(HostCore* core, REALobject raw) : core_(core), raw_(raw) {}
std::string Object::ClassName() const { return ""; }
void* Object::InstanceData(std::string_view) const { return nullptr; }
bool Object::IsAlive() const { return raw_ != nullptr; }
void Object::Reset() { raw_ = nullptr; }

Value::Value(Object v) : v_(std::move(v)) {}
int32_t Value::AsInteger() const { return std::get<int32_t>(v_); }
bool Value::AsBoolean() const { return std::get<bool>(v_); }
float Value::AsSingle() const { return std::get<float>(v_); }
double Value::AsDouble() const { return std::get<double>(v_); }
const std::string& Value::AsString() const { return std::get<std::string>(v_); }
const Object& Value::AsObject() const { return std::get<Object>(v_); }
std::string Value::ToString() const { return TypeName(GetType()); }

ScriptException::ScriptException(Object exception, const std::string& where)
    : std::runtime_error(where), exception_(std::move(exception)) {}

std::string LiveCounts::ToString() const { return "strings " + std::to_string(strings); }

Host::Host(HostOptions options) : core_(std::make_unique<HostCore>(std::move(options))) {}
Host::~Host() = default;
void Host::LoadPlugin(const std::string&) { NotYet("LoadPlugin"); }
void Host::LoadEntry(REALPluginMainProc) { NotYet("LoadEntry"); }
Object Host::New(std::string_view, Handlers) { NotYet("New"); }
Object Host::Hold(REALobject) { NotYet("Hold"); }
Value Host::Get(const Object&, std::string_view) { NotYet("Get"); }
void Host::Set(const Object&, std::string_view, Value) { NotYet("Set"); }
Value Host::Call(const Object&, std::string_view, std::vector<Value>) { NotYet("Call"); }
Value Host::CallGlobal(std::string_view, std::vector<Value>) { NotYet("CallGlobal"); }
Object Host::System() { NotYet("System"); }
bool Host::PollUntil(const std::function<bool()>&, int) { NotYet("PollUntil"); }
void Host::Poll() { NotYet("Poll"); }
void Host::SetScriptsRunning(bool running) { core_->options.scriptsRunning = running; }
const HostOptions& Host::Options() const { return core_->options; }
int Host::LiveStrings() const { return 0; }
std::map<std::string, int> Host::LiveObjects() const { return {}; }
LiveCounts Host::Live() const { return {}; }
void Host::MarkBaseline() {}
LiveCounts Host::LiveSinceBaseline() const { return {}; }
const std::vector<Registration>& Host::Registrations() const { return core_->registrations; }
int32_t Host::PluginVersion() const { return 0; }
std::string Host::DescribeText() const { return ""; }
std::string Host::DescribeJson() const { return "[]"; }
std::string Host::DescribeMarkdown() const { return ""; }
MemberKind Host::FindMember(const Object&, std::string_view) const { return MemberKind::None; }
MemberKind Host::FindMember(std::string_view, std::string_view) const { return MemberKind::None; }
bool Host::IsClass(std::string_view) const { return false; }
std::vector<std::string> Host::ClassNames() const { return {}; }
std::vector<std::string> Host::GlobalMethodNames() const { return {}; }
std::vector<std::string> Host::EventNames(std::string_view) const { return {}; }

}  // namespace tavrel::host
