// The codec functions of tavrel._native: decode, decode_json, encode and the catalogue metadata.
#pragma once

#include "python/native/state.hpp"

namespace tavrel::python::native {

// Terminated by a sentinel; module.cpp adds them to the module's own methods.
extern PyMethodDef kCodecMethods[];

// Releases what the codec keeps in the module state beyond Python references.
void release_codec_state(State* state);

}  // namespace tavrel::python::native
