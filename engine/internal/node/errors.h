// The node's error values. Callers test them by identity; the control socket
// maps them to its answer codes.
#pragma once

#include "engine/internal/errs/errs.h"

namespace vrx::node {

// Configuration and files.
inline const Error ErrConfig = errs::New("node: invalid configuration");
inline const Error ErrConfigExists = errs::New("node: the configuration file exists");
inline const Error ErrInvalidSetting = errs::New("node: invalid setting");
inline const Error ErrPersist = errs::New("node: cannot persist a change");
inline const Error ErrConfigMissing = errs::New("node: no configuration");
inline const Error ErrNodeRunning = errs::New("node: a running vrx-node holds the configuration directory");

// The registry.
inline const Error ErrBusy = errs::New("node: registry busy");
inline const Error ErrStopped = errs::New("node: registry stopped");
inline const Error ErrDeviceID = errs::New("node: a device id is at least 4 characters of a device key in base64url");
inline const Error ErrUnknownDevice = errs::New("node: no device matches");
inline const Error ErrAmbiguousDevice = errs::New("node: more than one device matches");

// The control socket and its client.
inline const Error ErrControlFrame = errs::New("node: a control message is empty or larger than 64 KiB");
inline const Error ErrControlRequest = errs::New("node: malformed control request");
inline const Error ErrControlDenied = errs::New("node: only root and the node's own user may use the control socket");
inline const Error ErrUnknownMethod = errs::New("node: unknown control method");
inline const Error ErrControlDirectory =
    errs::New("node: the control socket's directory is not private to the node's user");
inline const Error ErrControlInUse = errs::New("node: the control socket's path is taken");
inline const Error ErrControlUnreachable =
    errs::New("node: the node is running, but its control socket cannot be reached");
inline const Error ErrControlAnswer = errs::New("node: the node's answer is malformed");

// An edited node.json that fails validation: its text is the validator's,
// and it tests as ErrInvalidSetting and as the validator's error.
inline Error invalidSetting(const Error& err) {
  return errs::Wrapping(err.Message(), {ErrInvalidSetting, err});
}

}  // namespace vrx::node
