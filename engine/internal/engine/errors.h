// The engine's error values, tested by identity.
#pragma once

#include "engine/internal/errs/errs.h"

namespace vrx::engine {

inline const Error ErrRan = errs::New("engine: Run was already called");
inline const Error ErrRunning = errs::New("engine: another engine is using the data directory");
inline const Error ErrPanicked = errs::New("engine: the change panicked");
inline const Error ErrDeviceKey = errs::New("engine: the device key is unavailable");

// The answers the control methods turn into their codes (BUSY,
// SHUTTING_DOWN, READ_ONLY, SAVE_FAILED).
inline const Error ErrBusy = errs::New("methods: the engine is busy");
inline const Error ErrShuttingDown = errs::New("methods: the engine is stopping");
inline const Error ErrReadOnly = errs::New("methods: the engine runs a configuration it must not write");
inline const Error ErrSave = errs::New("methods: engine.json could not be written");
inline const Error ErrNoDeviceKey = errs::New("methods: the device key cannot be used");

}  // namespace vrx::engine
