// Reading the simulator's TOML configuration into SimConfig, with the default board.
#include "sim_config.h"

#include <toml++/toml.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <optional>
#include <set>
#include <stdexcept>

namespace tarsel::sim {

namespace {

// Thrown inside the parser only; ParseConfig turns it into the error text.
struct ConfigError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

std::string Where(const toml::node& node) {
    const auto& begin = node.source().begin;
    if (begin.line == 0) return {};
    return " (line " + std::to_string(begin.line) + ")";
}

// Walks one table: every key must be read by the caller, and Finish refuses the rest,
// so that a misspelt key is an error instead of a silent default.
class TableReader {
public:
    TableReader(const toml::table& table, std::string path)
        : table_(table), path_(std::move(path)) {}

    // Marks the key as used even when it is absent, which is harmless because Finish walks only
    // the keys that are in the table. All typed getters go through here; reading the table
    // directly would leave the key unmarked.
    const toml::node* Find(std::string_view key) {
        used_.insert(std::string(key));
        return table_.get(key);
    }

    // The node at key as a T, nullptr when the key is absent; a node of another type fails
    // with mustBe.
    template <typename T>
    const T* Typed(std::string_view key, const char* mustBe) {
        const toml::node* node = Find(key);
        if (node == nullptr) return nullptr;
        const T* value = node->as<T>();
        if (value == nullptr) Fail(*node, key, mustBe);
        return value;
    }

    // Copies the value out of the node, so the result does not depend on the table's lifetime.
    // Absence becomes nullopt, which lets callers keep their default with a plain if.
    template <typename T>
    static std::optional<T> ValueOf(const toml::value<T>* value) {
        if (value == nullptr) return std::nullopt;
        return value->get();
    }

    // Both bounds are inclusive and are checked on the full 64 bits, so callers can narrow the
    // result with a cast once they pass limits that fit the target type. A float such as 3.0 is
    // refused, not rounded.
    std::optional<std::int64_t> Integer(std::string_view key, std::int64_t min, std::int64_t max) {
        const toml::node* node = Find(key);
        if (node == nullptr) return std::nullopt;
        const auto* value = node->as_integer();
        if (value == nullptr) Fail(*node, key, "must be an integer");
        const std::int64_t v = value->get();
        if (v < min || v > max) {
            Fail(*node, key, "must be within " + std::to_string(min) + ".." + std::to_string(max));
        }
        return v;
    }

    // Accepts integers too, so that "frequency = 1000" works as well as "1000.0".
    std::optional<double> Number(std::string_view key, double min, double max) {
        const toml::node* node = Find(key);
        if (node == nullptr) return std::nullopt;
        double v = 0;
        if (const auto* i = node->as_integer()) {
            v = static_cast<double>(i->get());
        } else if (const auto* f = node->as_floating_point()) {
            v = f->get();
        } else {
            Fail(*node, key, "must be a number");
        }
        // Written as a negated "inside" test because TOML allows nan: each comparison with nan is
        // false, so this form refuses it, while "v < min || v > max" would let it through.
        if (!(v >= min && v <= max)) {
            Fail(*node, key, "must be within " + Format(min) + ".." + Format(max));
        }
        return v;
    }

    // An explicit false is still a present value: "if (auto v = r.Boolean(...))" is entered for
    // it, and the setting itself is *v. Callers where absent and false mean the same use
    // value_or(false).
    std::optional<bool> Boolean(std::string_view key) {
        return ValueOf(Typed<toml::value<bool>>(key, "must be true or false"));
    }

    std::optional<std::string> String(std::string_view key) {
        return ValueOf(Typed<toml::value<std::string>>(key, "must be a string"));
    }

    const toml::table* Table(std::string_view key) {
        return Typed<toml::table>(key, "must be a table");
    }

    const toml::array* Array(std::string_view key) {
        return Typed<toml::array>(key, "must be an array");
    }

    // Stops at the first unused key, so a text with several misspelt keys reports them one at a
    // time. Nested tables need a reader and a Finish of their own, since only this table's keys
    // are checked.
    void Finish() const {
        for (const auto& [key, node] : table_) {
            if (used_.count(std::string(key.str())) == 0) {
                throw ConfigError(Name(key.str()) + ": unknown key" + Where(node));
            }
        }
    }

    // For a key that is present but has a bad value: it needs the node for the line number. Being
    // noreturn, it lets the getters use the value after the check without another branch.
    [[noreturn]] void Fail(const toml::node& node, std::string_view key,
                           const std::string& what) const {
        throw ConfigError(Name(key) + " " + what + Where(node));
    }

    // The root table has an empty path, so its keys appear bare ("clock"), while nested ones read
    // like "board[0].rate.numerator".
    std::string Name(std::string_view key) const {
        return path_.empty() ? std::string(key) : path_ + "." + std::string(key);
    }

private:
    static std::string Format(double v) {
        char text[32];
        std::snprintf(text, sizeof text, "%g", v);
        return text;
    }

    const toml::table& table_;
    std::string path_;
    std::set<std::string> used_;
};

struct NamedRegister {
    const char* name;
    std::uint32_t offset;
};
constexpr NamedRegister kRegisterNames[] = {
    {"BoardControl", reg::kBoardControl}, {"InterruptControl", reg::kInterruptControl},
    {"InputData", reg::kInputData},       {"InputBufferControl", reg::kInputBufferControl},
    {"RateRatio", reg::kRateRatio},       {"RateDivisorA", reg::kRateDivisorA},
    {"RateDivisorB", reg::kRateDivisorB}, {"Configuration", reg::kConfiguration},
    {"BoardOptions", reg::kBoardOptions},
};

// A register key is a register name or a hexadecimal offset such as "0x40".
std::optional<std::uint32_t> RegisterOffset(std::string_view key) {
    for (const auto& named : kRegisterNames) {
        if (key == named.name) return named.offset;
    }
    // Three to six characters means one to four hex digits after the prefix, at most 0xFFFF, so
    // the sum below cannot overflow 32 bits.
    if (key.size() < 3 || key.size() > 6 || key[0] != '0' || (key[1] != 'x' && key[1] != 'X')) {
        return std::nullopt;
    }
    std::uint32_t offset = 0;
    for (char c : key.substr(2)) {
        std::uint32_t digit = 0;
        if (c >= '0' && c <= '9') {
            digit = static_cast<std::uint32_t>(c - '0');
        } else if (c >= 'a' && c <= 'f') {
            digit = static_cast<std::uint32_t>(c - 'a' + 10);
        } else if (c >= 'A' && c <= 'F') {
            digit = static_cast<std::uint32_t>(c - 'A' + 10);
        } else {
            return std::nullopt;
        }
        // For "0x40": 0 * 16 + 4 = 4, then 4 * 16 + 0 = 64, which is word 16. "0x42" gives 66,
        // which leaves 2 when divided by 4 and is refused.
        offset = offset * 16 + digit;
    }
    if (offset % 4 != 0 || offset >= reg::kWindowBytes) return std::nullopt;
    return offset;
}

// Replaces only the bits under mask and keeps the rest of the word. The value must already be
// shifted into place; bits of it outside the mask are dropped.
void SetField(std::vector<std::uint32_t>& regs, std::uint32_t offset, std::uint32_t mask,
              std::uint32_t value) {
    std::uint32_t& word = regs[offset / 4];
    word = (word & ~mask) | (value & mask);
}

// Starts from a plain SignalConfig, not from the default board's signal for that channel, so keys
// left out take SignalConfig's own defaults. Only kind is mandatory.
SignalConfig ReadSignal(const toml::table& table, const std::string& path) {
    TableReader r(table, path);
    SignalConfig s;
    const auto kind = r.String("kind");
    if (!kind) throw ConfigError(path + ": kind is missing" + Where(table));
    if (*kind == "sine") {
        s.kind = SignalKind::Sine;
    } else if (*kind == "square") {
        s.kind = SignalKind::Square;
    } else if (*kind == "triangle") {
        s.kind = SignalKind::Triangle;
    } else if (*kind == "noise") {
        s.kind = SignalKind::Noise;
    } else if (*kind == "constant") {
        s.kind = SignalKind::Constant;
    } else {
        // The lookup cannot be null here, because kind was read from this same table above.
        r.Fail(*table.get("kind"), "kind", "must be sine, square, triangle, noise or constant");
    }
    if (auto v = r.Number("amplitude", 0, 8192)) s.amplitude = *v;
    if (auto v = r.Number("frequency", 0, 1e9)) s.frequencyHz = *v;
    if (auto v = r.Number("offset", -8192, 8191)) s.offset = *v;
    if (auto v = r.Integer("seed", 0, 0xFFFFFFFF)) s.seed = static_cast<std::uint32_t>(*v);
    r.Finish();
    return s;
}

// Overlays the table on DefaultBoard, so each key left out keeps the default board's value, except
// the slot, which follows from the board's position in the file.
BoardConfig ReadBoard(const toml::table& table, const std::string& path, std::size_t index) {
    TableReader r(table, path);
    BoardConfig b = DefaultBoard();
    // Without an explicit address, boards sit on bus 3 in slots 0xA, 0xB, ...
    b.slot = static_cast<std::uint8_t>(0x0A + index);

    if (auto v = r.Integer("bus", 0, 0xFF)) b.bus = static_cast<std::uint8_t>(*v);
    if (auto v = r.Integer("slot", 0, 0xFF)) b.slot = static_cast<std::uint8_t>(*v);
    if (auto v = r.Integer("vendor", 0, 0xFFFF)) b.vendorId = static_cast<std::uint16_t>(*v);
    if (auto v = r.Integer("subsystem", 0, 0xFFFF)) {
        b.subsystemId = static_cast<std::uint16_t>(*v);
    }

    // Raw power-on values first; the named keys below then change single fields.
    if (const toml::table* regs = r.Table("registers")) {
        TableReader rr(*regs, path + ".registers");
        // The keys are data here, not a fixed set, so the table itself is walked. Each key is
        // checked as a register first, then read through rr to get the type and range check.
        for (const auto& [key, node] : *regs) {
            const auto offset = RegisterOffset(key.str());
            if (!offset) {
                throw ConfigError(rr.Name(key.str()) +
                                  ": not a register name or a 4-byte aligned hex offset "
                                  "below 0x1000" +
                                  Where(node));
            }
            // Always has a value, since the key comes from the table being walked; a wrong type or
            // range has already thrown.
            const auto value = rr.Integer(key.str(), 0, 0xFFFFFFFF);
            b.powerOn[*offset / 4] = static_cast<std::uint32_t>(*value);
        }
        rr.Finish();
    }

    // Each named key rewrites just its own field, so it wins over a raw value for the same bits
    // and leaves the other raw bits alone. With both a raw Configuration and "channels = 3", only
    // the channel enable bits become 3.
    auto& regs = b.powerOn;
    if (auto v = r.Integer("channels", 0, 0xF)) {
        SetField(regs, reg::kConfiguration, reg::kChannelEnablesMask,
                 static_cast<std::uint32_t>(*v));
    }
    if (auto v = r.Boolean("external_clock")) {
        SetField(regs, reg::kConfiguration, reg::kExternalClock, *v ? reg::kExternalClock : 0);
    }
    if (auto v = r.Boolean("two_channels")) {
        SetField(regs, reg::kBoardOptions, reg::kTwoChannels, *v ? reg::kTwoChannels : 0);
    }
    if (auto v = r.Integer("input_range", 0, 3)) {
        SetField(regs, reg::kBoardControl, reg::kInputRangeMask,
                 static_cast<std::uint32_t>(*v) << reg::kInputRangeShift);
    }
    if (auto v = r.Integer("buffer_threshold", 0, reg::kBufferThresholdMask)) {
        SetField(regs, reg::kInputBufferControl, reg::kBufferThresholdMask,
                 static_cast<std::uint32_t>(*v));
    }
    // The register bit disables the buffer, so the sense is inverted: true clears the bit, false
    // sets it.
    if (auto v = r.Boolean("buffer_enabled")) {
        SetField(regs, reg::kInputBufferControl, reg::kBufferDisable, *v ? 0 : reg::kBufferDisable);
    }
    if (const toml::table* rate = r.Table("rate")) {
        TableReader rr(*rate, path + ".rate");
        // Numerator and denominator share one register but are set separately, so either can be
        // given alone. With the defaults for the rest, "numerator = 2" gives 2/1 x 30 MHz / 300 =
        // 200 kS/s.
        if (auto v = rr.Integer("numerator", 0, 0xFFFF)) {
            SetField(regs, reg::kRateRatio, reg::kRateNumeratorMask,
                     static_cast<std::uint32_t>(*v));
        }
        if (auto v = rr.Integer("denominator", 0, 0xFFFF)) {
            SetField(regs, reg::kRateRatio, reg::kRateDenominatorMask,
                     static_cast<std::uint32_t>(*v) << reg::kRateDenominatorShift);
        }
        if (auto v = rr.Integer("divisor_a", 0, 31)) {
            SetField(regs, reg::kRateDivisorA, reg::kDivisorAMask,
                     static_cast<std::uint32_t>(*v) << reg::kDivisorAShift);
        }
        if (auto v = rr.Integer("divisor_b", 0, 1023)) {
            SetField(regs, reg::kRateDivisorB, reg::kDivisorBMask, static_cast<std::uint32_t>(*v));
        }
        rr.Finish();
    }
    if (auto v = r.Number("external_clock_hz", 0, 1e9)) b.externalClockHz = *v;
    if (auto v = r.Integer("fifo_depth", 1, 1 << 24)) {
        b.fifoDepthWords = static_cast<std::uint32_t>(*v);
    }

    if (const toml::array* signals = r.Array("signals")) {
        // Checked before the loop because i indexes the board's per-channel signals directly. A
        // shorter list replaces only the first channels; the others keep the default board's
        // signals.
        if (signals->size() > reg::kMaxChannels) {
            throw ConfigError(path + ".signals: at most 4 signals, one per channel" +
                              Where(*signals));
        }
        for (std::size_t i = 0; i < signals->size(); ++i) {
            const std::string signalPath = path + ".signals[" + std::to_string(i) + "]";
            const auto* signal = signals->get(i)->as_table();
            if (signal == nullptr) {
                throw ConfigError(signalPath + " must be a table" + Where(*signals->get(i)));
            }
            b.signals[i] = ReadSignal(*signal, signalPath);
        }
    }

    const auto polls = r.Integer("init_busy_polls", 0, 1'000'000);
    const auto ms = r.Integer("init_busy_ms", 0, 3'600'000);
    const auto forever = r.Boolean("init_busy_forever");
    // Counts the modes that were asked for. "init_busy_forever = false" does not count, so it may
    // stand beside init_busy_polls; a zero count does, so "init_busy_polls = 0" with init_busy_ms
    // is an error. With none given, the default board's mode stays.
    if (int(polls.has_value()) + int(ms.has_value()) + int(forever.value_or(false)) > 1) {
        throw ConfigError(path +
                          ": init_busy_polls, init_busy_ms and init_busy_forever exclude "
                          "each other" +
                          Where(table));
    }
    if (polls) {
        b.initBusyMode = InitBusyMode::Polls;
        b.initBusyCount = static_cast<std::uint32_t>(*polls);
    } else if (ms) {
        b.initBusyMode = InitBusyMode::Milliseconds;
        b.initBusyCount = static_cast<std::uint32_t>(*ms);
    } else if (forever.value_or(false)) {
        b.initBusyMode = InitBusyMode::Forever;
    }

    const auto autocalMs = r.Integer("autocal_ms", 0, 3'600'000);
    const auto autocalNever = r.Boolean("autocal_never");
    if (autocalMs && autocalNever.value_or(false)) {
        throw ConfigError(path + ": autocal_ms and autocal_never exclude each other" +
                          Where(table));
    }
    if (autocalMs) b.autocalMs = static_cast<std::uint32_t>(*autocalMs);
    b.autocalNever = autocalNever.value_or(false);
    if (auto v = r.Integer("autocal_status", 0, 1)) b.autocalStatus = *v != 0;

    r.Finish();
    return b;
}

}  // namespace

// Also the base for boards read from a configuration, so changing a value here changes each
// configured board that leaves that key out. The words are indexed by byte offset / 4.
BoardConfig DefaultBoard() {
    BoardConfig b;
    auto& regs = b.powerOn;
    regs[reg::kBoardControl / 4] = 2u << reg::kInputRangeShift;
    // The input buffer powers on disabled; a configuration turns it on with "buffer_enabled =
    // true".
    regs[reg::kInputBufferControl / 4] = reg::kBufferDisable | 0xFFF;
    // 1/1 x 30 MHz / (300 x 1) = 100 kS/s per channel.
    regs[reg::kRateRatio / 4] = (1u << reg::kRateDenominatorShift) | 1u;
    regs[reg::kRateDivisorA / 4] = 1u << reg::kDivisorAShift;
    regs[reg::kRateDivisorB / 4] = 300;
    regs[reg::kConfiguration / 4] = reg::kChannelEnablesMask;
    // These initialisers follow the member order of SignalConfig and must change with it.
    b.signals[0] = {SignalKind::Sine, 6000, 1000, 0, 1};
    b.signals[1] = {SignalKind::Square, 4000, 500, 0, 2};
    b.signals[2] = {SignalKind::Triangle, 5000, 250, 0, 3};
    b.signals[3] = {SignalKind::Noise, 1000, 0, 0, 4};
    return b;
}

namespace {

// The device-access functions by the names a configuration gives them, in the order of
// TarselSimFunction.
constexpr const char* kFunctionNames[kSimFunctionCount] = {
    "device_find", "device_open",      "device_close",      "device_reset",    "bar_read",
    "bar_write",   "interrupt_enable", "interrupt_disable", "register_notify", "cancel_notify",
    "dma_open",    "dma_transfer",     "dma_close"};

FaultConfig ReadFault(const toml::table& table, const std::string& path) {
    TableReader r(table, path);
    FaultConfig f;
    if (auto name = r.String("function")) {
        // Compares text, not pointers, because the sought name is a std::string. The position
        // found is the function number: "device_reset" is entry 3. A new function therefore needs
        // its name at the matching place in the list.
        const auto* found = std::find(std::begin(kFunctionNames), std::end(kFunctionNames), *name);
        if (found == std::end(kFunctionNames)) {
            std::string names;
            for (const char* n : kFunctionNames)
                names += (names.empty() ? "" : ", ") + std::string(n);
            r.Fail(*table.get("function"), "function", "must be one of " + names);
        }
        f.function = static_cast<int>(found - std::begin(kFunctionNames));
    } else {
        throw ConfigError(path + ".function is required" + Where(table));
    }
    if (auto v = r.Integer("status", INT32_MIN, INT32_MAX))
        f.status = static_cast<std::int32_t>(*v);
    if (auto v = r.Integer("nth", 0, 0xFFFFFFFF)) f.nth = static_cast<std::uint32_t>(*v);
    if (auto v = r.Integer("device", -1, 0xFFFF)) f.device = static_cast<int>(*v);
    r.Finish();
    return f;
}

}  // namespace

// ParseConfig does not start from this: a text without any board table adds no board.
SimConfig DefaultConfig() {
    SimConfig config;
    config.boards.push_back(DefaultBoard());
    return config;
}

// On success config is replaced as a whole and error is left alone. On failure error holds the
// message and config is untouched, because all reading goes into a local copy that is moved over
// at the end.
bool ParseConfig(std::string_view text, SimConfig& config, std::string& error) {
    try {
        const toml::table root = toml::parse(text);
        TableReader r(root, "");
        SimConfig parsed;
        if (auto clock = r.String("clock")) {
            if (*clock == "realtime") {
                parsed.clock = kSimClockRealTime;
            } else if (*clock == "stepped") {
                parsed.clock = kSimClockStepped;
            } else if (*clock == "free") {
                parsed.clock = kSimClockFree;
            } else {
                r.Fail(*root.get("clock"), "clock", "must be realtime, stepped or free");
            }
        }
        if (const toml::array* boards = r.Array("board")) {
            for (std::size_t i = 0; i < boards->size(); ++i) {
                const std::string path = "board[" + std::to_string(i) + "]";
                const auto* table = boards->get(i)->as_table();
                if (table == nullptr) {
                    throw ConfigError(path + " must be a table" + Where(*boards->get(i)));
                }
                parsed.boards.push_back(ReadBoard(*table, path, i));
                const BoardConfig& added = parsed.boards.back();
                // Compares the new board with the earlier ones only, so the first board has
                // nothing to check. Default slots take part too: board[1] with "slot = 10" clashes
                // with a board[0] left at its default 0x0A on the same bus.
                for (std::size_t j = 0; j + 1 < parsed.boards.size(); ++j) {
                    if (parsed.boards[j].bus == added.bus && parsed.boards[j].slot == added.slot) {
                        throw ConfigError(path + ": bus and slot already used by board[" +
                                          std::to_string(j) + "]" + Where(*table));
                    }
                }
            }
        }
        if (const toml::array* faults = r.Array("fault")) {
            for (std::size_t i = 0; i < faults->size(); ++i) {
                const std::string path = "fault[" + std::to_string(i) + "]";
                const auto* table = faults->get(i)->as_table();
                if (table == nullptr) {
                    throw ConfigError(path + " must be a table" + Where(*faults->get(i)));
                }
                parsed.faults.push_back(ReadFault(*table, path));
            }
        }
        r.Finish();
        config = std::move(parsed);
        return true;
    } catch (const toml::parse_error& e) {
        const auto& begin = e.source().begin;
        error = std::string(e.description()) +
                (begin.line ? " (line " + std::to_string(begin.line) + ")" : std::string());
        return false;
    } catch (const std::exception& e) {
        error = e.what();
        return false;
    }
}

}  // namespace tarsel::sim
