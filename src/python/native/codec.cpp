// The codec of tavrel._native: payloads read into Python values built directly (no JSON between),
// or into JSON text on request; Python values written into payload octets by the same judging
// and composition as _tavrel's write path, with the same refusals; the catalogue's metadata.
#include "python/native/codec.hpp"

#include <algorithm>
#include <charconv>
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

// The field names a reading uses as keys, made once per catalogue name: the names are the
// catalogue's static texts, so their addresses identify them.
struct FieldNames {
    std::unordered_map<const char*, PyObject*> names;
};

namespace {

PyObject* text_object(std::string_view s) {
    return PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
}

PyObject* raise_refusal(const State& state, const contract::Refusal& refusal) {
    return refused(state.errors, refusal);
}

std::string_view text_view(PyObject* text) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(text, &size);
    if (data == nullptr) return {};
    return {data, static_cast<std::size_t>(size)};
}

PyRef field_name(State& state, std::string_view name) {
    if (state.field_names == nullptr) state.field_names = new FieldNames;
    auto& names = state.field_names->names;
    if (auto found = names.find(name.data()); found != names.end()) {
        return PyRef::borrow(found->second);
    }
    PyObject* made = text_object(name);
    if (made == nullptr) return {};
    PyUnicode_InternInPlace(&made);
    names.emplace(name.data(), Py_NewRef(made));
    return PyRef(made);
}

// Builds the reading as Python objects: containers on a stack, each value placed in the innermost.
class PythonSink final : public semantic::ReadSink {
  public:
    explicit PythonSink(State& state) : state_(state) {}

    void null() override { place(PyRef::borrow(Py_None)); }
    void boolean(bool value) override { place(PyRef::borrow(value ? Py_True : Py_False)); }
    void integer(std::int64_t value, const catalog::CodeTable* codes) override {
        if (codes == nullptr || state_.code_type == nullptr || value < 0 || value > 0xFFFF) {
            return place(PyRef(PyLong_FromLongLong(value)));
        }
        place(code(value, *codes));
    }
    void number(std::string_view text, bool integral) override {
        if (integral) {
            std::string digits(text);
            return place(PyRef(PyLong_FromString(digits.c_str(), nullptr, 10)));
        }
        double x = 0.0;
        std::from_chars(text.data(), text.data() + text.size(), x);
        place(PyRef(PyFloat_FromDouble(x)));
    }
    void decimal(catalog::Decimal value, bool integral) override {
        constexpr double kPowers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                      1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                      1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
        const std::int64_t m = value.mantissa;
        const bool exact_mantissa = m > -(std::int64_t{1} << 53) && m < (std::int64_t{1} << 53);
        if (value.exponent == 0 && integral) return place(PyRef(PyLong_FromLongLong(m)));
        // One correctly rounded division of two exact doubles is the nearest double to the
        // decimal, which is what float() of its text gives.
        if (!integral && value.exponent < 0 && value.exponent >= -22 && exact_mantissa) {
            return place(
                PyRef(PyFloat_FromDouble(static_cast<double>(m) / kPowers[-value.exponent])));
        }
        if (!integral && value.exponent >= 0 && value.exponent <= 22 && exact_mantissa) {
            return place(
                PyRef(PyFloat_FromDouble(static_cast<double>(m) * kPowers[value.exponent])));
        }
        char buffer[160];
        number(semantic::decimal_text(value, buffer), integral);
    }
    void text(std::string_view utf8) override {
        place(PyRef(PyUnicode_DecodeUTF8(utf8.data(), static_cast<Py_ssize_t>(utf8.size()),
                                         "surrogateescape")));
    }
    void begin_object() override { open(PyRef(PyDict_New())); }
    void key(std::string_view name) override {
        if (failed_) return;
        key_ = field_name(state_, name);
        if (!key_) fail();
    }
    void end_object() override { close(); }
    void begin_list() override { open(PyRef(PyList_New(0))); }
    void end_list() override { close(); }

    bool failed() const { return failed_; }
    PyObject* result() { return result_.release(); }

  private:
    void fail() { failed_ = true; }

    PyRef code(std::int64_t value, const catalog::CodeTable& codes) {
        const auto key_bits =
            (reinterpret_cast<std::uintptr_t>(&codes) << 16) | static_cast<std::uintptr_t>(value);
        PyRef key(PyLong_FromUnsignedLongLong(key_bits));
        if (!key) return {};
        if (state_.code_cache == nullptr) {
            state_.code_cache = PyDict_New();
            if (state_.code_cache == nullptr) return {};
        }
        if (PyObject* made = PyDict_GetItemWithError(state_.code_cache, key.get())) {
            return PyRef::borrow(made);
        }
        if (PyErr_Occurred()) return {};
        PyRef number(PyLong_FromLongLong(value));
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

    void place(PyRef value) {
        if (failed_) return;
        if (!value) return fail();
        if (stack_.empty()) {
            result_ = std::move(value);
            return;
        }
        PyObject* top = stack_.back().get();
        int status = PyList_Check(top) ? PyList_Append(top, value.get())
                                       : PyDict_SetItem(top, key_.get(), value.get());
        if (status < 0) fail();
    }
    void open(PyRef container) {
        if (failed_) return;
        if (!container) return fail();
        place(PyRef::borrow(container.get()));
        stack_.push_back(std::move(container));
    }
    void close() {
        if (!failed_ && !stack_.empty()) stack_.pop_back();
    }

    State& state_;
    std::vector<PyRef> stack_;
    PyRef key_;
    PyRef result_;
    bool failed_ = false;
};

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
    if (!PyUnicode_Check(dpt)) {
        PyErr_Format(PyExc_TypeError, "a datapoint identifier must be str, not %s",
                     Py_TYPE(dpt)->tp_name);
        return std::nullopt;
    }
    std::string_view text = text_view(dpt);
    if (PyErr_Occurred()) return std::nullopt;
    std::string dotted;
    std::string_view rest;
    if (starts_with_folded(text, "DPST-")) rest = text.substr(5);
    if (rest.empty() && starts_with_folded(text, "DPT-")) rest = text.substr(4);
    if (!rest.empty()) {
        std::size_t dash = rest.find('-');
        if (dash == std::string_view::npos) {
            PyErr_Format(PyExc_ValueError, "%R names a main type only; a value needs its subtype",
                         dpt);
            return std::nullopt;
        }
        dotted = std::string(rest.substr(0, dash)) + "." + std::string(rest.substr(dash + 1));
        text = dotted;
    }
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
    if (kwnames == nullptr) return fallback;
    PyObject* found = fallback;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(kwnames); ++i) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, i);
        if (PyUnicode_CompareWithASCIIString(key, name) != 0) {
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument %R", call, key);
            return nullptr;
        }
        found = args[nargs + i];
    }
    return found;
}

struct Target {
    catalog::DptId id;
    const catalog::Row* row;
};

// The identifier text as _tavrel's write path parses it, and its row.
std::optional<Target> target(const State& state, PyObject* dpt) {
    if (!PyUnicode_Check(dpt)) {
        PyErr_Format(PyExc_TypeError, "a datapoint identifier must be str, not %s",
                     Py_TYPE(dpt)->tp_name);
        return std::nullopt;
    }
    auto id = identifier(state, dpt);
    if (!id) return std::nullopt;
    auto row = contract::readable_row(*id);
    if (!row) {
        raise_refusal(state, row.error());
        return std::nullopt;
    }
    return Target{*id, *row};
}

bool payload_view(PyObject* payload, Py_buffer& view) {
    if (PyObject_GetBuffer(payload, &view, PyBUF_SIMPLE) < 0) return false;
    return true;
}

bool strict_flag(PyObject* strict, bool& out) {
    int truth = PyObject_IsTrue(strict);
    if (truth < 0) return false;
    out = truth != 0;
    return true;
}

State* state_of_module(PyObject* module) {
    return state_of(module);
}

PyObject* decode(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    if (nargs != 2) {
        PyErr_SetString(PyExc_TypeError, "decode() takes 2 positional arguments: dpt, payload");
        return nullptr;
    }
    PyObject* strict_arg = keyword(args, nargs, kwnames, "decode", "strict", Py_True);
    if (strict_arg == nullptr) return nullptr;
    State* state = state_of_module(module);
    auto where = target(*state, args[0]);
    if (!where) return nullptr;
    bool strict = true;
    if (!strict_flag(strict_arg, strict)) return nullptr;
    Py_buffer view;
    if (!payload_view(args[1], view)) return nullptr;
    std::span<const std::uint8_t> payload(static_cast<const std::uint8_t*>(view.buf),
                                          static_cast<std::size_t>(view.len));
    PythonSink sink(*state);
    auto read = semantic::read_value(*where->row, payload, strict, sink);
    PyBuffer_Release(&view);
    if (!read) return raise_refusal(*state, contract::read_refusal(where->id, read.error()));
    if (sink.failed()) return nullptr;
    return sink.result();
}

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
    Py_buffer view;
    if (!payload_view(args[1], view)) return nullptr;
    std::span<const std::uint8_t> payload(static_cast<const std::uint8_t*>(view.buf),
                                          static_cast<std::size_t>(view.len));
    auto json = contract::read_json(where->id, payload, strict);
    PyBuffer_Release(&view);
    if (!json) return raise_refusal(*state, json.error());
    return text_object(*json);
}

// ---- Python values to documents ----

bool same_label(std::string_view label, std::string_view given) {
    return std::ranges::equal(label, given, [](char a, char b) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
        return lower(a) == lower(b);
    });
}

class DocumentBuilder {
  public:
    DocumentBuilder(const catalog::Row* row, catalog::DptId id) : row_(row), id_(id) {}

    // False with a Python error set, or with `refusal` set for a document too deep.
    bool convert(PyObject* value, const catalog::FieldNode* field, unsigned depth,
                 contract::Doc& out) {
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
        if (PyBool_Check(value)) {
            out.kind = Kind::Bool;
            out.boolean = value == Py_True;
            return true;
        }
        if (PyLong_Check(value)) {
            out.kind = Kind::Number;
            int overflow = 0;
            long long n = PyLong_AsLongLongAndOverflow(value, &overflow);
            if (overflow == 0) {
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
            char* repr = PyOS_double_to_string(PyFloat_AS_DOUBLE(value), 'r', 0, 0, nullptr);
            if (repr == nullptr) return false;
            out.text = repr;
            PyMem_Free(repr);
            return true;
        }
        if (PyUnicode_Check(value)) {
            std::string_view text = text_view(value);
            if (PyErr_Occurred()) return false;
            if (label(field, text, out)) return true;
            out.kind = Kind::Text;
            out.text = text;
            return true;
        }
        if (PyDict_Check(value)) return object(value, depth, out);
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
    bool object(PyObject* value, unsigned depth, contract::Doc& out) {
        out.kind = contract::Doc::Kind::Object;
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
            const catalog::FieldNode* field =
                row_ ? semantic::find_named_scalar(row_->fields, name) : nullptr;
            contract::Doc::Member member{std::string(name), {}};
            if (!convert(item, field, depth + 1, member.second)) return false;
            out.members.push_back(std::move(member));
        }
        std::ranges::sort(out.members, {}, &contract::Doc::Member::first);
        return true;
    }

    // A code field's label, matched without regard to case, as the code it names.
    static bool label(const catalog::FieldNode* field, std::string_view text, contract::Doc& out) {
        if (field == nullptr || field->scalar.code_table == nullptr) return false;
        for (const catalog::CodeEntry& entry : field->scalar.code_table->entries) {
            if (!same_label(entry.text, text)) continue;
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

    static bool is_decimal(PyObject* value) {
        PyTypeObject* type = Py_TYPE(value);
        return std::string_view(type->tp_name) == "decimal.Decimal";
    }

    const catalog::Row* row_;
    catalog::DptId id_;
};

// The one scalar a row of one scalar item takes bare; none otherwise.
const catalog::FieldNode* bare_scalar(const catalog::Row& row) {
    auto first = semantic::item_at(row.fields, 0);
    if (!first || semantic::item_at(row.fields, 1) || first->kind != semantic::ItemKind::Scalar) {
        return nullptr;
    }
    return semantic::find_named_scalar(row.fields, first->name);
}

PyObject* encode(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    if (nargs != 2) {
        PyErr_SetString(PyExc_TypeError, "encode() takes 2 positional arguments: dpt, value");
        return nullptr;
    }
    PyObject* overflow_arg = keyword(args, nargs, kwnames, "encode", "text_overflow", nullptr);
    if (overflow_arg == nullptr && PyErr_Occurred()) return nullptr;
    std::string_view overflow = "refuse";
    if (overflow_arg != nullptr) {
        overflow = PyUnicode_Check(overflow_arg) ? text_view(overflow_arg) : "";
    }
    if (overflow != "refuse" && overflow != "truncate") {
        PyErr_SetString(PyExc_ValueError,
                        "encode: option 'text_overflow' must be 'refuse' or 'truncate'");
        return nullptr;
    }
    const bool truncate = overflow == "truncate";
    State* state = state_of_module(module);
    auto id = identifier(*state, args[0]);
    if (!id) return nullptr;
    const catalog::Row* row = catalog::find(*id);

    DocumentBuilder builder(row, *id);
    contract::Doc document;
    const catalog::FieldNode* bare = row ? bare_scalar(*row) : nullptr;
    if (!builder.convert(args[1], bare, 1, document)) {
        if (builder.refusal) return raise_refusal(*state, *builder.refusal);
        return nullptr;
    }
    if (row != nullptr) contract::settle_invalidated(*row, document);
    auto form = contract::group_write(*id, document);
    if (!form) return raise_refusal(*state, form.error());

    auto payload = compose::compose_payload(
        *form, truncate ? compose::TextOverflow::Truncate : compose::TextOverflow::Refuse);
    if (!payload) return raise_refusal(*state, payload.error());
    switch (payload->kind()) {
        case core::GroupPayload::Kind::Optimized: {
            char octet = static_cast<char>(payload->optimized_value());
            return PyBytes_FromStringAndSize(&octet, 1);
        }
        case core::GroupPayload::Kind::Octets: {
            const auto& octets = payload->octets();
            return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(octets.data()),
                                             static_cast<Py_ssize_t>(octets.size()));
        }
        case core::GroupPayload::Kind::Absent:
            break;
    }
    return PyBytes_FromStringAndSize(nullptr, 0);
}

// ---- Catalogue metadata ----

std::string_view carrier_name(catalog::Carrier carrier) {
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

PyObject* decimal_or_none(bool present, catalog::Decimal d) {
    if (!present) Py_RETURN_NONE;
    return text_object(d.display());
}

// (name, kind, bits, unit, minimum, maximum, step, codes) of one item.
PyObject* field_tuple(std::string_view name, std::string_view kind, std::optional<unsigned> bits,
                      std::string_view unit, PyObject* minimum, PyObject* maximum, PyObject* step,
                      PyObject* codes) {
    PyRef min_ref(minimum), max_ref(maximum), step_ref(step), codes_ref(codes);
    if (!min_ref || !max_ref || !step_ref || !codes_ref) return nullptr;
    PyRef name_ref(text_object(name)), kind_ref(text_object(kind));
    PyRef bits_ref = bits ? PyRef(PyLong_FromUnsignedLong(*bits)) : PyRef::borrow(Py_None);
    PyRef unit_ref = unit.empty() ? PyRef::borrow(Py_None) : PyRef(text_object(unit));
    if (!name_ref || !kind_ref || !bits_ref || !unit_ref) return nullptr;
    return PyTuple_Pack(8, name_ref.get(), kind_ref.get(), bits_ref.get(), unit_ref.get(),
                        min_ref.get(), max_ref.get(), step_ref.get(), codes_ref.get());
}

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

bool append_fields(PyObject* list, catalog::Slice<catalog::FieldNode> nodes) {
    for (const catalog::FieldNode& node : nodes) {
        PyObject* field = nullptr;
        switch (node.kind) {
            case catalog::NodeKind::Scalar: {
                const catalog::Scalar& s = node.scalar;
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
        if (field == nullptr) return false;
        int status = PyList_Append(list, field);
        Py_DECREF(field);
        if (status < 0) return false;
    }
    return true;
}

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
    std::string_view unit = main != nullptr ? main->scalar.unit : std::string_view{};
    auto bits = row_bits(row);
    bool group = semantic::group_support(row.id, semantic::Direction::Encode).has_value();
    PyRef id(text_object(row.id.display())), name(text_object(row.name));
    PyRef bits_ref = bits ? PyRef(PyLong_FromUnsignedLong(*bits)) : PyRef::borrow(Py_None);
    PyRef unit_ref = unit.empty() ? PyRef::borrow(Py_None) : PyRef(text_object(unit));
    if (!id || !name || !bits_ref || !unit_ref) return nullptr;
    return PyTuple_Pack(6, id.get(), name.get(), bits_ref.get(), unit_ref.get(),
                        group ? Py_True : Py_False, fields_tuple.get());
}

PyObject* datapoints(PyObject*, PyObject*) {
    auto rows = catalog::rows();
    PyRef ids(PyTuple_New(static_cast<Py_ssize_t>(rows.size())));
    if (!ids) return nullptr;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        PyObject* id = text_object(rows[i].id.display());
        if (id == nullptr) return nullptr;
        PyTuple_SET_ITEM(ids.get(), static_cast<Py_ssize_t>(i), id);
    }
    return ids.release();
}

PyObject* register_code_type(PyObject* module, PyObject* type) {
    State* state = state_of_module(module);
    if (!PyType_Check(type)) {
        PyErr_SetString(PyExc_TypeError, "register_code_type takes a class");
        return nullptr;
    }
    Py_XSETREF(state->code_type, Py_NewRef(type));
    Py_CLEAR(state->code_cache);
    Py_RETURN_NONE;
}

}  // namespace

void release_codec_state(State* state) {
    if (state->field_names == nullptr) return;
    for (auto& [_, name] : state->field_names->names) Py_DECREF(name);
    delete state->field_names;
    state->field_names = nullptr;
}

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
