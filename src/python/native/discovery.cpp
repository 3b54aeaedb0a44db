// tavrel._native.discover: one gateway search (knxip::search_gateways) with the interpreter lock
// released, its answers as dicts and the datagrams it skipped as (sender, reason) pairs.
#include <asio/ip/address_v4.hpp>
#include <cstdio>
#include <string>

#include "knxip/discovery.hpp"
#include "knxip/session_error.hpp"
#include "python/native/sessions.hpp"
#include "python/native/types.hpp"
#include "python/py_ref.hpp"

namespace tavrel::python::native {

namespace {

// Renders six octets as lowercase two-digit hex joined by separator: octets 00 1a 2b 3c 4d 5e give
// "00:1a:2b:3c:4d:5e" with ":" and "001a2b3c4d5e" with "".
std::string hex_octets(const std::array<std::uint8_t, 6>& octets, const char* separator) {
    std::string text;
    for (std::size_t i = 0; i < octets.size(); ++i) {
        char pair[3];
        // Three bytes hold the two digits of any uint8_t (at most "ff") plus the terminator.
        std::snprintf(pair, sizeof pair, "%02x", static_cast<unsigned>(octets[i]));
        if (i > 0) text += separator;
        text += pair;
    }
    return text;
}

// Returns a new dict reference, or null with a Python error set. Services maps each family id to
// its version, so a repeated id keeps the last version.
PyObject* gateway_dict(const knxip::GatewayDescription& gateway) {
    PyRef services(PyDict_New());
    if (!services) return nullptr;
    for (const auto& family : gateway.service_families) {
        PyRef id(PyLong_FromLong(family.id));
        PyRef version(PyLong_FromLong(family.version));
        if (!id || !version || PyDict_SetItem(services.get(), id.get(), version.get()) < 0) {
            return nullptr;
        }
    }
    const std::string host = gateway.control_endpoint.address().to_string();
    const std::string multicast = gateway.multicast ? gateway.multicast->to_string() : "";
    // "N" steals the name and multicast objects, while "O" adds a reference to services, which the
    // PyRef still releases. The name bytes are decoded with "replace", so invalid UTF-8 becomes
    // U+FFFD instead of an error.
    return Py_BuildValue(
        "{sssisNsssssssNsO}", "host", host.c_str(), "port",
        static_cast<int>(gateway.control_endpoint.port()), "name",
        PyUnicode_DecodeUTF8(gateway.name.data(), static_cast<Py_ssize_t>(gateway.name.size()),
                             "replace"),
        "individual_address", gateway.individual_address.display().c_str(), "mac",
        hex_octets(gateway.mac, ":").c_str(), "serial", hex_octets(gateway.serial, "").c_str(),
        "multicast",
        gateway.multicast ? PyUnicode_FromString(multicast.c_str()) : Py_NewRef(Py_None),
        "services", services.get());
}

}  // namespace

PyObject* discover(PyObject* module, PyObject* args, PyObject* kwargs) {
    static const char* names[] = {"timeout", "local_ip", "target", nullptr};
    double timeout = 3.0;
    const char* local_ip = nullptr;
    PyObject* target = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|dzO:discover", const_cast<char**>(names),
                                     &timeout, &local_ip, &target)) {
        return nullptr;
    }
    std::optional<asio::ip::address_v4> local;
    // emplace engages local before parsing, so ipv4_argument writes into it. A local_ip of None
    // ("z") leaves local empty.
    if (local_ip != nullptr && !ipv4_argument(local_ip, "local_ip", local.emplace())) {
        return nullptr;
    }
    std::error_code ec;
    // Default destination, replaced only when target is given.
    knxip::Endpoint destination(asio::ip::make_address_v4("224.0.23.12"), 3671);
    if (target != Py_None) {
        const char* host = nullptr;
        int port = 0;
        if (!PyArg_ParseTuple(target, "si:discover", &host, &port)) return nullptr;
        // Numeric IPv4 only: a host name sets ec and is rejected with ValueError, as is a port of
        // 0 or 65536.
        auto address = asio::ip::make_address_v4(host, ec);
        if (ec || port < 1 || port > 0xFFFF) {
            PyErr_Format(PyExc_ValueError,
                         "target must be (numeric IPv4 address, port 1 to 65535), not %R", target);
            return nullptr;
        }
        destination = knxip::Endpoint(address, static_cast<std::uint16_t>(port));
    }

    // Declared before Py_BEGIN_ALLOW_THREADS because that macro opens a block that
    // Py_END_ALLOW_THREADS closes. The search is handed only C++ values.
    std::expected<knxip::SearchOutcome, std::error_code> outcome;
    Py_BEGIN_ALLOW_THREADS;
    outcome = knxip::search_gateways(local, destination, seconds_argument(timeout));
    Py_END_ALLOW_THREADS;
    // A failed search becomes a session error of the I/O kind, raised with this module's state.
    if (!outcome) {
        return raise_session_error(state_of(module), knxip::SessionError::io(outcome.error()));
    }

    PyRef gateways(PyList_New(0));
    PyRef skipped(PyList_New(0));
    if (!gateways || !skipped) return nullptr;
    for (const auto& gateway : outcome->gateways) {
        PyRef item(gateway_dict(gateway));
        if (!item || PyList_Append(gateways.get(), item.get()) < 0) return nullptr;
    }
    for (const auto& skip : outcome->skipped) {
        const std::string sender =
            skip.sender.address().to_string() + ":" + std::to_string(skip.sender.port());
        PyRef item(Py_BuildValue("(ss)", sender.c_str(), skip.reason.c_str()));
        if (!item || PyList_Append(skipped.get(), item.get()) < 0) return nullptr;
    }
    // PyTuple_Pack takes its own references; the PyRefs drop theirs on return.
    return PyTuple_Pack(2, gateways.get(), skipped.get());
}

}  // namespace tavrel::python::native
