// The codec of tavrel._native: payloads read into Python values built directly (no JSON between),
// or into JSON text on request; Python values written into payload octets by the same judging
// and composition as _tavrel's write path, with the same refusals; the catalogue's metadata.
#include "python/native/codec.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "catalog/schema.hpp"
#include "compose/payload.hpp"
#include "contract/arguments.hpp"
#include "contract/contract.hpp"
#include "contract/reading.hpp"
#include "python/py_ref.hpp"
#include "semantic/fields.hpp"
#include "semantic/items.hpp"
#include "semantic/read.hpp"

namespace tavrel::python::native {

// Codec caches of one module state, made on first use by codec_cache and freed by
// release_codec_state. That function drops the strong references `names` holds and clears
// `identifiers`. The slots of `recent_names` own nothing, so they need no release. A slot holding
// a different address falls through to `names`.
struct CodecCache {
    // The field names a reading uses as keys, made once per catalogue name: the names are the
    // catalogue's static texts, so their addresses identify them.
    std::unordered_map<const char*, PyObject*> names;
    // The same names by a slot of their address, each borrowed from `names`: a reading of a
    // record asks for every one of its names, and a slot is cheaper than a hash look-up.
    std::array<std::pair<const char*, PyObject*>, 512> recent_names{};
    // Identifier texts already resolved to a catalogue row, str to the row's index. Programs
    // name the same few types on every call, and parsing the text and searching the catalogue
    // cost more than the reading of a scalar.
    PyObject* identifiers = nullptr;
};

namespace {

// A str from UTF-8 octets; octets that are not valid UTF-8 give nullptr with UnicodeDecodeError
// set, which every caller passes on.
PyObject* text_object(std::string_view s) {
    return PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
}

// Raises the catalogue's refusal as one of the module's exception classes; callers return its
// result straight from a Python entry point.
PyObject* raise_refusal(const State& state, const contract::Refusal& refusal) {
    return refused(state.errors, refusal);
}

// A view of the str's UTF-8 form, valid while `text` lives. An empty view also stands for failure,
// since a str with lone surrogates has no UTF-8 form. Callers tell the two cases apart with
// PyErr_Occurred.
std::string_view text_view(PyObject* text) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(text, &size);
    if (data == nullptr) return {};
    return {data, static_cast<std::size_t>(size)};
}

// Made on the first call that needs it; the state owns it until release_codec_state.
CodecCache& codec_cache(State& state) {
    if (state.codec_cache == nullptr) state.codec_cache = new CodecCache;
    return *state.codec_cache;
}

// A reading's dict key for a catalogue field name. It tries the address-indexed slot, then the
// map, then makes a new interned str that both keep. Identity is by address, so the same address
// always gets the same str, and equal texts at two addresses get two entries.
PyRef field_name(State& state, std::string_view name) {
    CodecCache& cache = codec_cache(state);
    const auto address = reinterpret_cast<std::uintptr_t>(name.data());
    // Folding in the bits above bit 9 spreads nearby addresses over the slots: address 0x1000
    // gives 0x1000 ^ 0x8 = 0x1008, and 0x1008 % 512 is slot 8. Two names that share a slot just
    // replace each other there.
    auto& slot = cache.recent_names[(address ^ (address >> 9)) % cache.recent_names.size()];
    // A pointer comparison, not a text comparison; an empty slot's null pointer never equals a
    // name's data.
    if (slot.first == name.data()) return PyRef::borrow(slot.second);
    auto& names = cache.names;
    if (auto found = names.find(name.data()); found != names.end()) {
        slot = *found;
        return PyRef::borrow(found->second);
    }
    // On failure nothing is stored, so the next call with this name tries again.
    PyObject* made = text_object(name);
    if (made == nullptr) return {};
    // Interned, so the key is the same object as any equal interned text.
    PyUnicode_InternInPlace(&made);
    // The map takes its own reference, which release_codec_state drops; the returned PyRef keeps
    // the one text_object made.
    names.emplace(name.data(), Py_NewRef(made));
    slot = {name.data(), made};
    return PyRef(made);
}

// Builds the reading as Python objects: containers on a stack, each value placed in the innermost.
class PythonSink final : public semantic::ReadSink {
  public:
    // Holds the state by reference for field names, the registered code type and its cache. One
    // read_value call fills a sink, which is then asked for failed() and result().
    explicit PythonSink(State& state) : state_(state) {}

    void null() override { place(PyRef::borrow(Py_None)); }
    void boolean(bool value) override { place(PyRef::borrow(value ? Py_True : Py_False)); }
    // A code-table value becomes an instance of the registered code type only when a type was
    // registered and the value fits 16 bits, because code() packs the value into the low 16 bits
    // of its cache key. Every other value, and any value read before register_code_type, is a
    // plain int.
    void integer(std::int64_t value, const catalog::CodeTable* codes) override {
        if (codes == nullptr || state_.code_type == nullptr || value < 0 || value > 0xFFFF) {
            return place(PyRef(PyLong_FromLongLong(value)));
        }
        place(code(value, *codes));
    }
    // An integral text goes through PyLong_FromString, which needs a NUL-terminated string and
    // gives an int of any size; other text is parsed as a double.
    void number(std::string_view text, bool integral) override {
        if (integral) {
            std::string digits(text);
            return place(PyRef(PyLong_FromString(digits.c_str(), nullptr, 10)));
        }
        double x = 0.0;
        std::from_chars(text.data(), text.data() + text.size(), x);
        place(PyRef(PyFloat_FromDouble(x)));
    }
    // A decimal is mantissa × 10^exponent. An integral one with exponent 0 becomes a plain int. A
    // non-integral one whose mantissa and power of ten are both exact doubles takes one division
    // or multiplication. Every other case is written as text and parsed by number().
    void decimal(catalog::Decimal value, bool integral) override {
        // Every power up to 10^22 is exactly representable as a double, which is why the table and
        // the exponent bounds stop there.
        constexpr double kPowers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                      1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                      1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
        const std::int64_t m = value.mantissa;
        // Integers strictly between -2^53 and 2^53 are exact in a double.
        const bool exact_mantissa = m > -(std::int64_t{1} << 53) && m < (std::int64_t{1} << 53);
        // An integral decimal with another exponent, for example mantissa 5 and exponent 2, skips
        // both double paths below and ends in the text path.
        if (value.exponent == 0 && integral) return place(PyRef(PyLong_FromLongLong(m)));
        // One correctly rounded division of two exact doubles is the nearest double to the
        // decimal, which is what float() of its text gives.
        if (!integral && value.exponent < 0 && value.exponent >= -22 && exact_mantissa) {
            // Mantissa 215 with exponent -1 gives 215.0 / 10.0 = 21.5.
            return place(
                PyRef(PyFloat_FromDouble(static_cast<double>(m) / kPowers[-value.exponent])));
        }
        // Mantissa 3 with exponent 2 gives 3.0 × 100.0 = 300.0. A product of two exact doubles is
        // rounded once, so it too is the nearest double.
        if (!integral && value.exponent >= 0 && value.exponent <= 22 && exact_mantissa) {
            return place(
                PyRef(PyFloat_FromDouble(static_cast<double>(m) * kPowers[value.exponent])));
        }
        // The text for cases the exact paths cannot settle, handed to number() with the same
        // integral flag.
        char buffer[160];
        number(semantic::decimal_text(value, buffer), integral);
    }
    // surrogateescape turns octets that are not valid UTF-8 into lone surrogates instead of
    // failing the reading, so a malformed text still comes back as a str.
    void text(std::string_view utf8) override {
        place(PyRef(PyUnicode_DecodeUTF8(utf8.data(), static_cast<Py_ssize_t>(utf8.size()),
                                         "surrogateescape")));
    }
    // A new container is placed in its parent before it is pushed, so later values go inside it;
    // with no parent it becomes the result.
    void begin_object() override { open(PyRef(PyDict_New())); }
    // The key is remembered until the next value is placed; a dict member always arrives as key()
    // and then its value.
    void key(std::string_view name) override {
        if (failed_) return;
        key_ = field_name(state_, name);
        if (!key_) fail();
    }
    void end_object() override { close(); }
    void begin_list() override { open(PyRef(PyList_New(0))); }
    void end_list() override { close(); }

    // Checked after read_value: a failure here leaves a Python error set, unlike a refusal from
    // the reader itself.
    bool failed() const { return failed_; }
    // Hands over the reference; nullptr when nothing was placed.
    PyObject* result() { return result_.release(); }

  private:
    void fail() { failed_ = true; }

    // One code object per (table, value), kept in the state's dict so repeated readings return the
    // same object. Its label is the table entry's text, or None for a value the table does not
    // list. The object is made as code_type(number, label).
    PyRef code(std::int64_t value, const catalog::CodeTable& codes) {
        // The table's address is shifted past the 16 value bits: a table at 0x2000 with value 3
        // gives key 0x20000003.
        const auto key_bits =
            (reinterpret_cast<std::uintptr_t>(&codes) << 16) | static_cast<std::uintptr_t>(value);
        PyRef key(PyLong_FromUnsignedLongLong(key_bits));
        if (!key) return {};
        // Made on first use and dropped by register_code_type, because objects of an older type
        // must not be returned after a new one is registered.
        if (state_.code_cache == nullptr) {
            state_.code_cache = PyDict_New();
            if (state_.code_cache == nullptr) return {};
        }
        if (PyObject* made = PyDict_GetItemWithError(state_.code_cache, key.get())) {
            return PyRef::borrow(made);
        }
        // PyDict_GetItemWithError returns nullptr both for a missing key and for a failure; only
        // the error tells them apart.
        if (PyErr_Occurred()) return {};
        PyRef number(PyLong_FromLongLong(value));
        // Stays None unless a table entry carries this value; the first such entry wins.
        PyRef label = PyRef::borrow(Py_None);
        for (const catalog::CodeEntry& entry : codes.entries) {
            if (entry.value == value) {
                label = PyRef(text_object(entry.text));
                break;
            }
        }
        if (!number || !label) return {};
        PyRef made(
            PyObject_CallFunctionObjArgs(state_.code_type, number.get(), label.get(), nullptr));
        if (!made || PyDict_SetItem(state_.code_cache, key.get(), made.get()) < 0) return {};
        return made;
    }

    // Once failed_ is set every later call does nothing, so the first Python error stays the one
    // reported. A top-level value becomes the result. Inside a list it is appended, and inside a
    // dict it is stored under the last key().
    void place(PyRef value) {
        if (failed_) return;
        if (!value) return fail();
        if (stack_.empty()) {
            result_ = std::move(value);
            return;
        }
        // The innermost open container is always the last one pushed.
        PyObject* top = stack_.back().get();
        int status = PyList_Check(top) ? PyList_Append(top, value.get())
                                       : PyDict_SetItem(top, key_.get(), value.get());
        if (status < 0) fail();
    }

    // An empty PyRef from PyDict_New or PyList_New marks the sink failed with their error set.
    void open(PyRef container) {
        if (failed_) return;
        if (!container) return fail();
        // The parent keeps its own reference; the stack keeps the container until its end call.
        place(PyRef::borrow(container.get()));
        stack_.push_back(std::move(container));
    }
    // After a failure the stack is left unchanged; its references are dropped with the sink.
    void close() {
        if (!failed_ && !stack_.empty()) stack_.pop_back();
    }

    State& state_;
    std::vector<PyRef> stack_;
    // The most recent key(), used by place() for the next dict member.
    PyRef key_;
    PyRef result_;
    bool failed_ = false;
};

// True when `text` begins with `prefix`. Only ASCII lower-case letters of `text` are folded, so
// `prefix` must be upper-case: "dpst-9-1" matches "DPST-".
bool starts_with_folded(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        char c = text[i];
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
        if (c != prefix[i]) return false;
    }
    return true;
}

// The identifier in any form users and ETS write: "9.001" and "9.1" as _tavrel's write path
// reads them (with its refusals), "DPST-9-1" and "DPT-9-1" as the same; a main number alone
// names no single type and raises ValueError.
std::optional<catalog::DptId> identifier(const State& state, PyObject* dpt) {
    // Checked before any parsing, so a non-str gets TypeError rather than a refusal.
    if (!PyUnicode_Check(dpt)) {
        PyErr_Format(PyExc_TypeError, "a datapoint identifier must be str, not %s",
                     Py_TYPE(dpt)->tp_name);
        return std::nullopt;
    }
    std::string_view text = text_view(dpt);
    if (PyErr_Occurred()) return std::nullopt;
    std::string dotted;
    std::string_view rest;
    // "DPST-9-1" leaves rest "9-1"; the dash splits it into "9" and "1", and the text handed on
    // becomes "9.1".
    if (starts_with_folded(text, "DPST-")) rest = text.substr(5);
    // Tried only when DPST- did not match; the prefixes differ at their third letter, so no text
    // matches both.
    if (rest.empty() && starts_with_folded(text, "DPT-")) rest = text.substr(4);
    if (!rest.empty()) {
        std::size_t dash = rest.find('-');
        // "DPT-9" leaves rest "9" with no dash: a main number alone, which raises ValueError.
        if (dash == std::string_view::npos) {
            PyErr_Format(PyExc_ValueError, "%R names a main type only; a value needs its subtype",
                         dpt);
            return std::nullopt;
        }
        // Only the first dash becomes a point; anything after it is left for contract::datapoint
        // to judge.
        dotted = std::string(rest.substr(0, dash)) + "." + std::string(rest.substr(dash + 1));
        text = dotted;
    }
    // The dotted text and a converted DPST or DPT form go through the same parser, which gives the
    // refusal for a bad identifier.
    auto id = contract::datapoint(text);
    if (!id) {
        raise_refusal(state, id.error());
        return std::nullopt;
    }
    return *id;
}

// The keyword-only argument `name` of a fast call, or `fallback` when not given; nullptr with
// TypeError for any other keyword.
PyObject* keyword(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, const char* call,
                  const char* name, PyObject* fallback) {
    // Keyword values follow the positional ones in `args`, in the order of `kwnames`. The result
    // is a borrowed reference: the fallback or the value given.
    if (kwnames == nullptr) return fallback;
    PyObject* found = fallback;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(kwnames); ++i) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, i);
        if (PyUnicode_CompareWithASCIIString(key, name) != 0) {
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument %R", call, key);
            return nullptr;
        }
        // Any name other than `name` has already raised, so only the one expected keyword reaches
        // here.
        found = args[nargs + i];
    }
    return found;
}

// An identifier and its catalogue row, resolved once per call and used by decode, encode and
// datapoint.
struct Target {
    catalog::DptId id;
    const catalog::Row* row;  // none for an identifier the catalogue does not hold
};

// When the map reaches this many entries it is cleared whole before the next insertion, so it
// never holds more than 4096 texts.
constexpr Py_ssize_t kMaxRememberedIdentifiers = 4096;

// The identifier and its row, remembered for an exact str that names a catalogue row; the texts
// that do not are parsed again on each call, so their refusals are made afresh.
std::optional<Target> resolve(State& state, PyObject* dpt) {
    // The cache is consulted only for exact str; a str subclass is always parsed again and never
    // stored.
    CodecCache& cache = codec_cache(state);
    const bool exact = PyUnicode_CheckExact(dpt);
    if (exact && cache.identifiers != nullptr) {
        if (PyObject* hit = PyDict_GetItemWithError(cache.identifiers, dpt)) {
            // A remembered int is the row's index in catalog::rows(), stored below from
            // table_index, so the row is found without parsing.
            const catalog::Row& row = catalog::rows()[static_cast<std::size_t>(PyLong_AsLong(hit))];
            return Target{row.id, &row};
        }
        if (PyErr_Occurred()) return std::nullopt;
    }
    auto id = identifier(state, dpt);
    if (!id) return std::nullopt;
    const catalog::Row* row = catalog::find(*id);
    // An identifier not in the catalogue comes back with a null row and is not remembered, so its
    // parse and any refusal of it are repeated on every call.
    if (row == nullptr || !exact) return Target{*id, row};
    auto index = catalog::table_index(*row);
    // A row without a table index is returned but not remembered.
    if (!index) return Target{*id, row};
    if (cache.identifiers == nullptr) {
        cache.identifiers = PyDict_New();
        if (cache.identifiers == nullptr) return std::nullopt;
    }
    // The whole map is dropped at the bound rather than single entries, so no use order has to be
    // tracked.
    if (PyDict_GET_SIZE(cache.identifiers) >= kMaxRememberedIdentifiers) {
        PyDict_Clear(cache.identifiers);
    }
    PyRef value(PyLong_FromSize_t(*index));
    if (!value || PyDict_SetItem(cache.identifiers, dpt, value.get()) < 0) return std::nullopt;
    return Target{*id, row};
}

// The identifier text as _tavrel's write path parses it, and its row.
std::optional<Target> target(State& state, PyObject* dpt) {
    // Raises TypeError before resolve, so a call that fails this way makes no cache.
    if (!PyUnicode_Check(dpt)) {
        PyErr_Format(PyExc_TypeError, "a datapoint identifier must be str, not %s",
                     Py_TYPE(dpt)->tp_name);
        return std::nullopt;
    }
    auto where = resolve(state, dpt);
    if (!where) return std::nullopt;
    // A known identifier without a row is refused with the refusal readable_row gives for it.
    // Callers of target can therefore dereference the row.
    if (where->row == nullptr) {
        auto row = contract::readable_row(where->id);
        raise_refusal(state, row.error());
        return std::nullopt;
    }
    return where;
}

// The payload's octets, held until release(): bytes are read in place, anything else through
// the buffer protocol.
class PayloadView {
  public:
    // True with the octets in view, or false with the buffer protocol's error, such as TypeError
    // for an object without one.
    bool acquire(PyObject* payload) {
        // Exact bytes skip the buffer protocol; a bytes subclass goes through it.
        if (PyBytes_CheckExact(payload)) {
            octets_ = {reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(payload)),
                       static_cast<std::size_t>(PyBytes_GET_SIZE(payload))};
            return true;
        }
        // PyBUF_SIMPLE asks for one contiguous block of octets; objects such as bytearray or
        // memoryview give theirs here.
        if (PyObject_GetBuffer(payload, &view_, PyBUF_SIMPLE) < 0) return false;
        held_ = true;
        octets_ = {static_cast<const std::uint8_t*>(view_.buf),
                   static_cast<std::size_t>(view_.len)};
        return true;
    }
    std::span<const std::uint8_t> octets() const { return octets_; }
    // Releases the buffer at most once, so the destructor's later call does nothing. The octets
    // must not be used afterwards, which is why decode and decode_json release only after the
    // read.
    void release() {
        if (held_) PyBuffer_Release(&view_);
        held_ = false;
    }
    ~PayloadView() { release(); }

  private:
    Py_buffer view_{};
    bool held_ = false;
    std::span<const std::uint8_t> octets_;
};

// True with the flag in `out`, or false with the error of the object's truth test. Any object is
// taken by its truth, so strict=0 or strict=[] means non-strict.
bool strict_flag(PyObject* strict, bool& out) {
    if (strict == Py_True || strict == Py_False) {
        out = strict == Py_True;
        return true;
    }
    int truth = PyObject_IsTrue(strict);
    if (truth < 0) return false;
    out = truth != 0;
    return true;
}

// The codec's module state, reached through the module object every function here is handed.
State* state_of_module(PyObject* module) {
    return state_of(module);
}

// Checks run in order: argument count, keyword name, identifier, strict flag, then payload. An
// unknown keyword is therefore reported before a bad identifier.
PyObject* decode(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    if (nargs != 2) {
        PyErr_SetString(PyExc_TypeError, "decode() takes 2 positional arguments: dpt, payload");
        return nullptr;
    }
    // Py_True is the default when strict is not given.
    PyObject* strict_arg = keyword(args, nargs, kwnames, "decode", "strict", Py_True);
    if (strict_arg == nullptr) return nullptr;
    State* state = state_of_module(module);
    auto where = target(*state, args[0]);
    if (!where) return nullptr;
    bool strict = true;
    if (!strict_flag(strict_arg, strict)) return nullptr;
    PayloadView payload;
    if (!payload.acquire(args[1])) return nullptr;
    PythonSink sink(*state);
    // The reader streams the value into the sink. A refusal from the reader is reported before any
    // sink failure.
    auto read = semantic::read_value(*where->row, payload.octets(), strict, sink);
    // Released once the reading is done, before any refusal is raised.
    payload.release();
    // The reader's fault becomes a refusal that names the identifier given.
    if (!read) return raise_refusal(*state, contract::read_refusal(where->id, read.error()));
    if (sink.failed()) return nullptr;
    return sink.result();
}

// Takes the same arguments and checks them in the same order as decode. The contract's reader
// writes JSON text, so neither the code type nor the field-name cache is involved.
PyObject* decode_json(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                      PyObject* kwnames) {
    if (nargs != 2) {
        PyErr_SetString(PyExc_TypeError,
                        "decode_json() takes 2 positional arguments: dpt, payload");
        return nullptr;
    }
    PyObject* strict_arg = keyword(args, nargs, kwnames, "decode_json", "strict", Py_True);
    if (strict_arg == nullptr) return nullptr;
    State* state = state_of_module(module);
    auto where = target(*state, args[0]);
    if (!where) return nullptr;
    bool strict = true;
    if (!strict_flag(strict_arg, strict)) return nullptr;
    PayloadView payload;
    if (!payload.acquire(args[1])) return nullptr;
    // Takes the identifier, not the row; target has already refused identifiers without one.
    auto json = contract::read_json(where->id, payload.octets(), strict);
    payload.release();
    if (!json) return raise_refusal(*state, json.error());
    return text_object(*json);
}

// ---- Python values to documents ----

// The text repr() gives a finite double, which is what the judge reads a float as: the shortest
// digits that read back as the same double, positional for decimal exponents -4 to 15 and
// scientific (at least two exponent digits) beyond. Made here from the shortest digits
// std::to_chars finds, without the arbitrary-precision arithmetic repr() goes through.
// The text repr() gives `x` when it is a short decimal of at most 17 places between 1e-4 and
// 2^53 in magnitude, the values programs mostly send; none when that cannot be settled cheaply.
// The decimal m / 10^k that one correctly rounded division takes back to `x` is a text of `x`
// with k places; the first k with such an m gives the fewest digits, and when exactly one m of
// the three around x * 10^k does so it is also the nearest, as repr() chooses. Below 2^53 every
// such text is positional in repr().
std::optional<std::string_view> short_float_repr(double x, char (&out)[40]) {
    // 10^0 to 10^17, each exactly representable, one per number of decimal places tried.
    constexpr double kPowers[] = {1e0, 1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,
                                  1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15, 1e16, 1e17};
    constexpr double kLimit = 9007199254740992.0;  // 2^53: every integer below is exact
    const double magnitude = std::fabs(x);
    // The negated test also turns away NaN, for which both comparisons are false.
    if (!(magnitude >= 1e-4 && magnitude < kLimit)) return std::nullopt;
    // For x = 0.1, places 0 gives candidates -1, 0 and 1, and none divided by 1 equals 0.1. Places
    // 1 gives scaled 1, and only 1 / 10 equals 0.1, so the text is "0.1". x = 3.0 ends at places 0
    // with "3.0".
    for (int places = 0; places <= 17; ++places) {
        const double power = kPowers[places];
        const double scaled = std::nearbyint(magnitude * power);
        int found = 0;
        double mantissa = 0.0;
        // Candidates of zero or less have no digits to write; those of 2^53 or more are not exact
        // in a double.
        for (double m : {scaled - 1.0, scaled, scaled + 1.0}) {
            if (m <= 0.0 || m >= kLimit || m / power != magnitude) continue;
            ++found;
            mantissa = m;
        }
        // Two candidates reading back to `x` means this number of places cannot pick the nearest
        // cheaply, so the general path decides.
        if (found > 1) return std::nullopt;
        if (found == 0) continue;
        char digits[24];
        auto made =
            std::to_chars(digits, digits + sizeof digits, static_cast<std::uint64_t>(mantissa));
        const auto count = static_cast<std::size_t>(made.ptr - digits);
        char* at = out;
        if (x < 0) *at++ = '-';
        // The digits before the point: 12.5 is found at places 1 with mantissa 125, count 3 and
        // whole 2, giving "12", ".", "5".
        const auto whole = count > static_cast<std::size_t>(places)
                               ? count - static_cast<std::size_t>(places)
                               : std::size_t{0};
        if (whole == 0) {
            *at++ = '0';
        } else {
            std::memcpy(at, digits, whole);
            at += whole;
        }
        *at++ = '.';
        // An integral value keeps one zero after the point, as repr() writes 3.0.
        if (places == 0) {
            *at++ = '0';
        } else {
            // Zeros fill between the point and the digits when the mantissa is shorter than the
            // places: 0.001 at places 3 has mantissa 1, so two zeros then "1".
            for (std::size_t i = count; i < static_cast<std::size_t>(places); ++i) *at++ = '0';
            std::memcpy(at, digits + whole, count - whole);
            at += count - whole;
        }
        return std::string_view(out, static_cast<std::size_t>(at - out));
    }
    return std::nullopt;
}

// repr()'s text for any finite double. It uses the cheap path when that settles the case,
// otherwise the shortest round-trip digits of std::to_chars laid out as repr() lays them.
std::string_view float_repr(double x, char (&out)[40]) {
    if (auto text = short_float_repr(x, out)) return *text;
    // to_chars in scientific form without a precision gives the shortest digits that read back to
    // `x`, one digit before the point, and a signed exponent of at least two digits.
    char scientific[32];
    auto made =
        std::to_chars(scientific, scientific + sizeof scientific, x, std::chars_format::scientific);
    std::string_view text(scientific, static_cast<std::size_t>(made.ptr - scientific));
    char* at = out;
    if (text.front() == '-') {
        *at++ = '-';
        text.remove_prefix(1);
    }
    // The mantissa's digits are gathered without the point: "1.2345e+02" gives digits "12345" and
    // exponent 2.
    const std::size_t e = text.find('e');
    char digits[20];
    std::size_t n = 0;
    for (char c : text.substr(0, e)) {
        if (c != '.') digits[n++] = c;
    }
    std::string_view exponent_text = text.substr(e + 1);
    const bool negative_exponent = exponent_text.front() == '-';
    int exponent = 0;
    // Parsing starts past the exponent's sign, which is then applied from `negative_exponent`.
    std::from_chars(exponent_text.data() + 1, exponent_text.data() + exponent_text.size(),
                    exponent);
    if (negative_exponent) exponent = -exponent;
    // For example, 1.2345e+02 has point 3, and 2.5e-03 has point -2.
    const int point = exponent + 1;  // digits before the decimal point
    auto put = [&at](std::string_view s) {
        std::memcpy(at, s.data(), s.size());
        at += s.size();
    };
    const std::string_view all(digits, n);
    // Scientific for a decimal exponent below -4 or above 15, as repr() does: 1e-05 has point -4
    // and gives "1e-05"; 1e+16 has point 17 and gives "1e+16".
    if (point <= -4 || point > 16) {
        *at++ = digits[0];
        if (n > 1) {
            *at++ = '.';
            put(all.substr(1));
        }
        *at++ = 'e';
        *at++ = negative_exponent ? '-' : '+';
        const int magnitude = negative_exponent ? -exponent : exponent;
        // The exponent is padded to two digits, as in repr()'s "1e-05".
        if (magnitude < 10) *at++ = '0';
        at = std::to_chars(at, out + sizeof out, magnitude).ptr;
    } else if (point <= 0) {
        // Point -2 with digits "25" gives "0.", two zeros and "25": 0.0025.
        put("0.");
        for (int i = 0; i < -point; ++i) *at++ = '0';
        put(all);
    } else if (static_cast<std::size_t>(point) < n) {
        // Point 3 inside digits "12345" gives "123.45".
        put(all.substr(0, static_cast<std::size_t>(point)));
        *at++ = '.';
        put(all.substr(static_cast<std::size_t>(point)));
    } else {
        // Digits that end at or before the point are padded with zeros. "1.2e+05" gives "12", four
        // zeros and ".0", that is 120000.0; 2^53 gives "9007199254740992.0".
        put(all);
        for (std::size_t i = n; i < static_cast<std::size_t>(point); ++i) *at++ = '0';
        put(".0");
    }
    return {out, static_cast<std::size_t>(at - out)};
}

// Equal length and equal letters, with ASCII case folded: "ON" matches "on", "Onn" does not.
bool same_label(std::string_view label, std::string_view given) {
    return std::ranges::equal(label, given, [](char a, char b) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
        return lower(a) == lower(b);
    });
}

// Turns a Python value into a contract::Doc of JSON kinds for the write path. Dict members are put
// in key order, and a text naming a code field's label is replaced by that code. A fault is either
// a Python error or, for nesting too deep, `refusal`.
class DocumentBuilder {
  public:
    DocumentBuilder(const catalog::Row* row, catalog::DptId id) : row_(row), id_(id) {}

    // False with a Python error set, or with `refusal` set for a document too deep.
    bool convert(PyObject* value, const catalog::FieldNode* field, unsigned depth,
                 contract::Doc& out) {
        // encode starts at depth 1, and each list item or dict member adds one. Past the
        // contract's limit, the refusal is set without a Python error, which is why encode checks
        // it first.
        if (depth > contract::max_document_depth) {
            contract::DocumentFault fault;
            fault.kind = contract::DocumentFault::Kind::TooDeep;
            fault.limit = contract::max_document_depth;
            refusal = contract::document_refusal(id_, fault);
            return false;
        }
        using Kind = contract::Doc::Kind;
        if (value == Py_None) {
            out.kind = Kind::Null;
            return true;
        }
        // Tested before the int check, since bool is a subclass of int and True would otherwise
        // become 1.
        if (PyBool_Check(value)) {
            out.kind = Kind::Bool;
            out.boolean = value == Py_True;
            return true;
        }
        // An int that fits a long long is written by to_chars, a larger one by str(), so exact
        // digits of any size reach the judge.
        if (PyLong_Check(value)) {
            out.kind = Kind::Number;
            int overflow = 0;
            long long n = PyLong_AsLongLongAndOverflow(value, &overflow);
            if (overflow == 0) {
                // -1 with an error set is a failure of the conversion itself, not the value -1.
                if (n == -1 && PyErr_Occurred()) return false;
                char buffer[24];
                auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, n);
                out.text.assign(buffer, end);
                return true;
            }
            PyRef digits(PyObject_Str(value));
            if (!digits) return false;
            out.text = text_view(digits.get());
            return !PyErr_Occurred();
        }
        if (PyFloat_Check(value)) {
            out.kind = Kind::Number;
            const double x = PyFloat_AS_DOUBLE(value);
            // Finite floats take float_repr. Infinities and NaN are written by Python's repr
            // formatting, as "inf", "-inf" or "nan", and passed on as number text.
            if (std::isfinite(x)) {
                char buffer[40];
                out.text = float_repr(x, buffer);
                return true;
            }
            char* repr = PyOS_double_to_string(x, 'r', 0, 0, nullptr);
            if (repr == nullptr) return false;
            // Copied into the document before the buffer is freed.
            out.text = repr;
            PyMem_Free(repr);
            return true;
        }
        // A text becomes a label when the field passed in has a code table that lists it, case
        // folded; otherwise it stays a text.
        if (PyUnicode_Check(value)) {
            std::string_view text = text_view(value);
            if (PyErr_Occurred()) return false;
            if (label(field, text, out)) return true;
            out.kind = Kind::Text;
            out.text = text;
            return true;
        }
        if (PyDict_Check(value)) return object(value, depth, out);
        // Tuples are accepted as lists. Items get no field, so a label text inside a list stays a
        // text.
        if (PyList_Check(value) || PyTuple_Check(value)) {
            out.kind = Kind::List;
            PyRef items(PySequence_Fast(value, "a list"));
            if (!items) return false;
            Py_ssize_t n = PySequence_Fast_GET_SIZE(items.get());
            out.items.resize(static_cast<std::size_t>(n));
            for (Py_ssize_t i = 0; i < n; ++i) {
                PyObject* item = PySequence_Fast_GET_ITEM(items.get(), i);
                if (!convert(item, nullptr, depth + 1, out.items[static_cast<std::size_t>(i)])) {
                    return false;
                }
            }
            return true;
        }
        // Its str() text is taken as the number's digits.
        if (is_decimal(value)) {
            out.kind = Kind::Number;
            PyRef digits(PyObject_Str(value));
            if (!digits) return false;
            out.text = text_view(digits.get());
            return !PyErr_Occurred();
        }
        PyErr_Format(PyExc_TypeError,
                     "a value is bool, int, float, Decimal, str, dict, list or None, not %s",
                     Py_TYPE(value)->tp_name);
        return false;
    }

    std::optional<contract::Refusal> refusal;

  private:
    // Dicts of up to 16 members try the array path first. A dict that path turns away, before
    // converting anything, goes to sorted_object.
    bool object(PyObject* value, unsigned depth, contract::Doc& out) {
        out.kind = contract::Doc::Kind::Object;
        if (PyDict_GET_SIZE(value) <= static_cast<Py_ssize_t>(kPlacedMembers)) {
            if (auto placed = placed_object(value, depth, out)) return *placed;
        }
        return sorted_object(value, depth, out);
    }

    // A small dict whose keys are all texts, each member converted straight into its place in key
    // order; none when a key is not a text, which sorted_object then reports when it is met.
    static constexpr std::size_t kPlacedMembers = 16;
    // Gathers keys, values and UTF-8 names into fixed arrays and sorts indexes by name. Each
    // member is then converted in the dict's order straight into its sorted slot, so no member is
    // moved afterwards.
    std::optional<bool> placed_object(PyObject* value, unsigned depth, contract::Doc& out) {
        std::array<PyObject*, kPlacedMembers> keys{};
        std::array<PyObject*, kPlacedMembers> items{};
        std::array<std::string_view, kPlacedMembers> names{};
        std::size_t n = 0;
        // Held, as converting a member may run Python code that changes the dict.
        struct Held {
            std::array<PyObject*, kPlacedMembers>& keys;
            std::array<PyObject*, kPlacedMembers>& items;
            std::size_t& n;
            // Drops the references taken below on every return, reading `n` through its reference
            // so the count is always current.
            ~Held() {
                for (std::size_t i = 0; i < n; ++i) {
                    Py_DECREF(keys[i]);
                    Py_DECREF(items[i]);
                }
            }
        } held{keys, items, n};
        PyObject* key = nullptr;
        PyObject* item = nullptr;
        Py_ssize_t position = 0;
        while (PyDict_Next(value, &position, &key, &item)) {
            // A key that is not a str, or a 17th member, sends the dict to sorted_object, which
            // raises for a bad key when it meets it.
            if (n == kPlacedMembers || !PyUnicode_Check(key)) return std::nullopt;
            std::string_view name = text_view(key);
            // A key with no UTF-8 form: the error is cleared so sorted_object meets the same key
            // and raises anew.
            if (PyErr_Occurred()) {
                PyErr_Clear();
                return std::nullopt;
            }
            // Held, so the name views pointing into the keys stay valid while members are
            // converted.
            Py_INCREF(key);
            Py_INCREF(item);
            keys[n] = key;
            items[n] = item;
            names[n] = name;
            ++n;
        }
        // The keys' byte order, by insertion: dicts here hold a handful of distinct keys.
        std::array<std::uint8_t, kPlacedMembers> order{};
        // Insertion sort by the byte order of the names: keys "b", "a", "c" in dict order give
        // order [1, 0, 2].
        for (std::size_t i = 0; i < n; ++i) {
            std::size_t j = i;
            for (; j > 0 && names[i] < names[order[j - 1]]; --j) order[j] = order[j - 1];
            order[j] = static_cast<std::uint8_t>(i);
        }
        std::array<std::uint8_t, kPlacedMembers> places{};
        // The inverse of order. For the example, places is [1, 0, 2], so "b" goes to member 1 and
        // "a" to member 0.
        for (std::size_t k = 0; k < n; ++k) places[order[k]] = static_cast<std::uint8_t>(k);
        out.members.resize(n);
        for (std::size_t i = 0; i < n; ++i) {
            // Conversion runs in dict order, so the first fault reported is the first member met,
            // as in sorted_object.
            contract::Doc::Member& member = out.members[places[i]];
            member.first.assign(names[i]);
            // Only a text can be a label, so only a text needs the field it names.
            const catalog::FieldNode* field =
                row_ && PyUnicode_Check(items[i])
                    ? semantic::find_named_scalar(row_->fields, names[i])
                    : nullptr;
            if (!convert(items[i], field, depth + 1, member.second)) return false;
        }
        return true;
    }

    // The path for larger dicts and for those the array path turned away; it raises TypeError for
    // a key that is not a str.
    bool sorted_object(PyObject* value, unsigned depth, contract::Doc& out) {
        // Converted in the dict's order, so that the first fault reported is the first met, then
        // moved into key order; a dict's keys are distinct texts.
        std::vector<contract::Doc::Member> members;
        members.reserve(static_cast<std::size_t>(PyDict_GET_SIZE(value)));
        PyObject* key = nullptr;
        PyObject* item = nullptr;
        Py_ssize_t position = 0;
        while (PyDict_Next(value, &position, &key, &item)) {
            if (!PyUnicode_Check(key)) {
                PyErr_Format(PyExc_TypeError, "a field name must be str, not %s",
                             Py_TYPE(key)->tp_name);
                return false;
            }
            std::string_view name = text_view(key);
            if (PyErr_Occurred()) return false;
            // Only a text can be a label, so only a text needs the field it names.
            const catalog::FieldNode* field = row_ && PyUnicode_Check(item)
                                                  ? semantic::find_named_scalar(row_->fields, name)
                                                  : nullptr;
            members.emplace_back(std::string(name), contract::Doc{});
            if (!convert(item, field, depth + 1, members.back().second)) return false;
        }
        // One index per member is sorted by name, then members are moved in that order, so each
        // Doc is moved once.
        std::vector<std::uint32_t> order(members.size());
        for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
        std::ranges::sort(order, {},
                          [&](std::uint32_t i) -> std::string_view { return members[i].first; });
        out.members.reserve(members.size());
        for (std::uint32_t i : order) out.members.push_back(std::move(members[i]));
        return true;
    }

    // A code field's label, matched without regard to case, as the code it names.
    static bool label(const catalog::FieldNode* field, std::string_view text, contract::Doc& out) {
        // No field, or a field without a code table, leaves the text as it is.
        if (field == nullptr || field->scalar.code_table == nullptr) return false;
        for (const catalog::CodeEntry& entry : field->scalar.code_table->entries) {
            if (!same_label(entry.text, text)) continue;
            // A boolean field takes the label as true or false; any other field takes its code
            // number as text. A label of value 1 gives true on a boolean field and "1" on an
            // enumeration.
            if (field->scalar.carrier == catalog::Carrier::Boolean) {
                out.kind = contract::Doc::Kind::Bool;
                out.boolean = entry.value != 0;
            } else {
                out.kind = contract::Doc::Kind::Number;
                out.text = std::to_string(entry.value);
            }
            return true;
        }
        return false;
    }

    // Matched by tp_name rather than isinstance, so the decimal module need not be imported; a
    // subclass with a name of its own is not matched.
    static bool is_decimal(PyObject* value) {
        PyTypeObject* type = Py_TYPE(value);
        return std::string_view(type->tp_name) == "decimal.Decimal";
    }

    // Null for an identifier the catalogue does not hold, in which case no text is read as a
    // label.
    const catalog::Row* row_;
    catalog::DptId id_;
};

// The one scalar a row of one scalar item takes bare; none otherwise.
const catalog::FieldNode* bare_scalar(const catalog::Row& row) {
    // scratch gives row_items storage for the items it builds; only the single item's name is
    // used, looked up among the row's fields.
    std::vector<semantic::ComposeItem> scratch;
    auto items = semantic::row_items(row, scratch);
    if (items.size() != 1 || items.front().kind != semantic::ItemKind::Scalar) return nullptr;
    return semantic::find_named_scalar(row.fields, items.front().name);
}

// Judges and composes a value as _tavrel's write path does. Unlike decode, it uses resolve rather
// than target, so an identifier the catalogue does not hold is still judged by group_write on the
// identifier alone.
PyObject* encode(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    if (nargs != 2) {
        PyErr_SetString(PyExc_TypeError, "encode() takes 2 positional arguments: dpt, value");
        return nullptr;
    }
    // nullptr as the default tells "not given" apart from a given value; a nullptr result with an
    // error set means a wrong keyword.
    PyObject* overflow_arg = keyword(args, nargs, kwnames, "encode", "text_overflow", nullptr);
    if (overflow_arg == nullptr && PyErr_Occurred()) return nullptr;
    std::string_view overflow = "refuse";
    if (overflow_arg != nullptr) {
        // A non-str option becomes empty text and so fails the check below with ValueError.
        overflow = PyUnicode_Check(overflow_arg) ? text_view(overflow_arg) : "";
    }
    if (overflow != "refuse" && overflow != "truncate") {
        PyErr_SetString(PyExc_ValueError,
                        "encode: option 'text_overflow' must be 'refuse' or 'truncate'");
        return nullptr;
    }
    const bool truncate = overflow == "truncate";
    State* state = state_of_module(module);
    auto where = resolve(*state, args[0]);
    if (!where) return nullptr;
    const catalog::DptId* id = &where->id;
    const catalog::Row* row = where->row;

    DocumentBuilder builder(row, *id);
    contract::Doc document;
    // A bare str for a row of one scalar item may be that scalar's label, so it gets the field a
    // dict member would get.
    const catalog::FieldNode* bare =
        row != nullptr && PyUnicode_Check(args[1]) ? bare_scalar(*row) : nullptr;
    if (!builder.convert(args[1], bare, 1, document)) {
        // A depth refusal comes back without a Python error, so it is raised here; any other
        // failure already has its error set.
        if (builder.refusal) return raise_refusal(*state, *builder.refusal);
        return nullptr;
    }
    // settle_invalidated needs the row, so an identifier outside the catalogue skips it.
    if (row != nullptr) contract::settle_invalidated(*row, document);
    auto form = row != nullptr ? contract::group_write(*row, document)
                               : contract::group_write(*id, document);
    if (!form) return raise_refusal(*state, form.error());

    compose::PayloadBuffer octets;
    // The overflow option chosen above decides whether a text longer than a telegram carries is
    // refused or truncated.
    auto payload = compose::compose_payload_into(
        *form, truncate ? compose::TextOverflow::Truncate : compose::TextOverflow::Refuse, octets);
    if (!payload) return raise_refusal(*state, payload.error());
    // An optimized value is returned as a single octet holding the value in its low bits.
    if (payload->kind == semantic::GroupValue::Kind::Optimized) {
        char octet = static_cast<char>(payload->octet);
        return PyBytes_FromStringAndSize(&octet, 1);
    }
    return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(payload->octets.data()),
                                     static_cast<Py_ssize_t>(payload->octets.size()));
}

// ---- Catalogue metadata ----

std::string_view carrier_name(catalog::Carrier carrier) {
    // Named by carrier; a value outside the listed carriers falls through to "unsigned".
    switch (carrier) {
        case catalog::Carrier::Boolean:
            return "boolean";
        case catalog::Carrier::Enumeration:
            return "enumeration";
        case catalog::Carrier::Unsigned:
            return "unsigned";
        case catalog::Carrier::Signed:
            return "signed";
        case catalog::Carrier::Float16:
            return "float16";
        case catalog::Carrier::Float32:
            return "float32";
    }
    return "unsigned";
}

// None when the catalogue gives no bound or step; otherwise its display text as a str, so the
// metadata keeps the catalogue's digits.
PyObject* decimal_or_none(bool present, catalog::Decimal d) {
    if (!present) Py_RETURN_NONE;
    return text_object(d.display());
}

// (name, kind, bits, unit, minimum, maximum, step, codes) of one item.
PyObject* field_tuple(std::string_view name, std::string_view kind, std::optional<unsigned> bits,
                      std::string_view unit, PyObject* minimum, PyObject* maximum, PyObject* step,
                      PyObject* codes) {
    // field_tuple owns the four objects it is handed and wraps them first, so any failure,
    // including a null among them, releases the others. Callers pass new references.
    PyRef min_ref(minimum), max_ref(maximum), step_ref(step), codes_ref(codes);
    if (!min_ref || !max_ref || !step_ref || !codes_ref) return nullptr;
    PyRef name_ref(text_object(name)), kind_ref(text_object(kind));
    PyRef bits_ref = bits ? PyRef(PyLong_FromUnsignedLong(*bits)) : PyRef::borrow(Py_None);
    PyRef unit_ref = unit.empty() ? PyRef::borrow(Py_None) : PyRef(text_object(unit));
    if (!name_ref || !kind_ref || !bits_ref || !unit_ref) return nullptr;
    return PyTuple_Pack(8, name_ref.get(), kind_ref.get(), bits_ref.get(), unit_ref.get(),
                        min_ref.get(), max_ref.get(), step_ref.get(), codes_ref.get());
}

// An empty dict when the field has no code table; otherwise code values as int keys mapped to
// their labels.
PyObject* codes_dict(const catalog::CodeTable* table) {
    PyRef codes(PyDict_New());
    if (!codes || table == nullptr) return codes.release();
    for (const catalog::CodeEntry& entry : table->entries) {
        PyRef key(PyLong_FromUnsignedLong(entry.value));
        PyRef label(text_object(entry.text));
        if (!key || !label || PyDict_SetItem(codes.get(), key.get(), label.get()) < 0) {
            return nullptr;
        }
    }
    return codes.release();
}

// Flattens the tree into the list. A record adds its children and no entry of its own. A repeated
// group adds a "group" entry followed by its children. A bit group adds one 1-bit "flag" per bit,
// texts a "text" entry, a control octet an 8-bit "control" entry, reserved nodes nothing. False
// means a Python error is set.
bool append_fields(PyObject* list, catalog::Slice<catalog::FieldNode> nodes) {
    for (const catalog::FieldNode& node : nodes) {
        PyObject* field = nullptr;
        switch (node.kind) {
            case catalog::NodeKind::Scalar: {
                const catalog::Scalar& s = node.scalar;
                // Minimum and maximum only for a bounded range, and the step only when the scalar
                // has a resolution; otherwise each is None.
                bool step = s.resolution != nullptr;
                field = field_tuple(
                    node.name, carrier_name(s.carrier), s.bits, s.unit,
                    decimal_or_none(s.range.bounded, s.range.min),
                    decimal_or_none(s.range.bounded, s.range.max),
                    decimal_or_none(step, step ? s.resolution->step : catalog::Decimal{}),
                    codes_dict(s.code_table));
                break;
            }
            case catalog::NodeKind::BitGroup:
                // A bit group without its bit table adds no entries.
                if (node.group == nullptr) continue;
                for (const catalog::NamedBit& bit : node.group->bits) {
                    PyRef flag(field_tuple(bit.name, "flag", 1u, {}, Py_NewRef(Py_None),
                                           Py_NewRef(Py_None), Py_NewRef(Py_None), PyDict_New()));
                    if (!flag || PyList_Append(list, flag.get()) < 0) return false;
                }
                continue;
            case catalog::NodeKind::Chars:
            case catalog::NodeKind::TerminatedText:
            case catalog::NodeKind::VariableText:
                field = field_tuple(node.name, "text", std::nullopt, {}, Py_NewRef(Py_None),
                                    Py_NewRef(Py_None), Py_NewRef(Py_None), PyDict_New());
                break;
            case catalog::NodeKind::ControlOctet:
                field = field_tuple(node.name, "control", 8u, {}, Py_NewRef(Py_None),
                                    Py_NewRef(Py_None), Py_NewRef(Py_None), PyDict_New());
                break;
            case catalog::NodeKind::Record:
                if (!append_fields(list, node.children)) return false;
                continue;
            case catalog::NodeKind::RepeatedGroup:
                field = field_tuple(node.name, "group", std::nullopt, {}, Py_NewRef(Py_None),
                                    Py_NewRef(Py_None), Py_NewRef(Py_None), PyDict_New());
                // Appended before its children, so the group's entry comes before the fields it
                // repeats.
                if (field == nullptr || PyList_Append(list, field) < 0) {
                    Py_XDECREF(field);
                    return false;
                }
                Py_DECREF(field);
                if (!append_fields(list, node.children)) return false;
                continue;
            case catalog::NodeKind::Reserved:
                continue;
        }
        // A null from field_tuple carries its error.
        if (field == nullptr) return false;
        int status = PyList_Append(list, field);
        Py_DECREF(field);
        if (status < 0) return false;
    }
    return true;
}

// The row's width in bits: a sub-octet size is already in bits, and an octet size is multiplied by
// 8, so 2 octets give 16. A variable row has none.
std::optional<unsigned> row_bits(const catalog::Row& row) {
    switch (row.form.kind) {
        case catalog::RowForm::Kind::SubOctet:
            return row.form.size;
        case catalog::RowForm::Kind::Octets:
            return row.form.size * 8u;
        case catalog::RowForm::Kind::Variable:
            break;
    }
    return std::nullopt;
}

// (id, name, bits, unit, group, fields)
PyObject* datapoint(PyObject* module, PyObject* dpt) {
    // target refuses any identifier without a row, so the row is dereferenced below without a
    // check.
    State* state = state_of_module(module);
    auto where = target(*state, dpt);
    if (!where) return nullptr;
    const catalog::Row& row = *where->row;
    PyRef fields(PyList_New(0));
    if (!fields || !append_fields(fields.get(), row.fields)) return nullptr;
    PyRef fields_tuple(PyList_AsTuple(fields.get()));
    if (!fields_tuple) return nullptr;
    // The row's unit is its main value's: the one value field, or the one marked main.
    const catalog::FieldNode* main = semantic::main_field(row.fields);
    // No main field, or one without a unit, gives None.
    std::string_view unit = main != nullptr ? main->scalar.unit : std::string_view{};
    auto bits = row_bits(row);
    // Whether the row can be encoded on the group path, as a bool.
    bool group = semantic::group_support(row.id, semantic::Direction::Encode).has_value();
    PyRef id(text_object(row.id.display())), name(text_object(row.name));
    PyRef bits_ref = bits ? PyRef(PyLong_FromUnsignedLong(*bits)) : PyRef::borrow(Py_None);
    PyRef unit_ref = unit.empty() ? PyRef::borrow(Py_None) : PyRef(text_object(unit));
    if (!id || !name || !bits_ref || !unit_ref) return nullptr;
    return PyTuple_Pack(6, id.get(), name.get(), bits_ref.get(), unit_ref.get(),
                        group ? Py_True : Py_False, fields_tuple.get());
}

// The identifiers' display texts in catalogue order; on failure the partly filled tuple is
// released by its PyRef.
PyObject* datapoints(PyObject*, PyObject*) {
    auto rows = catalog::rows();
    PyRef ids(PyTuple_New(static_cast<Py_ssize_t>(rows.size())));
    if (!ids) return nullptr;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        PyObject* id = text_object(rows[i].id.display());
        if (id == nullptr) return nullptr;
        // PyTuple_SET_ITEM takes over the reference, so nothing else releases `id`.
        PyTuple_SET_ITEM(ids.get(), static_cast<Py_ssize_t>(i), id);
    }
    return ids.release();
}

// Any class is accepted; later readings call it with (value, label) for code-table fields.
PyObject* register_code_type(PyObject* module, PyObject* type) {
    State* state = state_of_module(module);
    if (!PyType_Check(type)) {
        PyErr_SetString(PyExc_TypeError, "register_code_type takes a class");
        return nullptr;
    }
    // Replaces and releases the previously registered class.
    Py_XSETREF(state->code_type, Py_NewRef(type));
    // Code objects made by the old class are dropped, so the next readings make them anew from
    // this one.
    Py_CLEAR(state->code_cache);
    Py_RETURN_NONE;
}

}  // namespace

// Frees the codec caches of a module state: each str in `names` loses the map's reference,
// `identifiers` is cleared and the cache is deleted. A second call finds no cache and returns.
void release_codec_state(State* state) {
    if (state->codec_cache == nullptr) return;
    for (auto& [_, name] : state->codec_cache->names) Py_DECREF(name);
    Py_CLEAR(state->codec_cache->identifiers);
    delete state->codec_cache;
    state->codec_cache = nullptr;
}

// Each fast-call function is cast through void(*)() to PyCFunction, because METH_FASTCALL |
// METH_KEYWORDS functions have a different signature. Each docstring opens with a signature line
// ended by "--" for Python's introspection. The table ends with an all-null entry.
PyMethodDef kCodecMethods[] = {
    {"decode", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(decode)),
     METH_FASTCALL | METH_KEYWORDS,
     "decode($module, dpt, payload, /, *, strict=True)\n--\n\n"
     "The value of `payload`, in the shape `encode` takes.\n\n"
     "Numbers are the shortest decimal that encodes to the same bits (int where the field is\n"
     "integral); code-table fields come back as tavrel.Code; the invalid-data marker and a field\n"
     "its validity flag marks invalid as None. With strict=False only a wrong length raises."},
    {"decode_json", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(decode_json)),
     METH_FASTCALL | METH_KEYWORDS,
     "decode_json($module, dpt, payload, /, *, strict=True)\n--\n\n"
     "The value of `payload` as compact JSON text with the exact number text."},
    {"encode", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(encode)),
     METH_FASTCALL | METH_KEYWORDS,
     "encode($module, dpt, value, /, *, text_overflow='refuse')\n--\n\n"
     "The payload octets of `value` as they travel in a group telegram after the APCI.\n\n"
     "A row of 6 bits or fewer gives one octet holding the value in its low bits. Refusals\n"
     "raise the _tavrel exception classes with the code, dpt, field and message of _tavrel's\n"
     "write path."},
    {"datapoint", datapoint, METH_O,
     "datapoint($module, dpt, /)\n--\n\n(id, name, bits, unit, group, fields) of a row."},
    {"datapoints", datapoints, METH_NOARGS,
     "datapoints($module, /)\n--\n\nEvery identifier of the catalogue, in order."},
    {"register_code_type", register_code_type, METH_O,
     "register_code_type($module, type, /)\n--\n\nThe class code-table readings are made "
     "of, called as type(value, label)."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace tavrel::python::native
