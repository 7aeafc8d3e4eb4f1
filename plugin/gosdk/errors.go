package kivoplugin

import (
	"context"
	"errors"
)

// Error is an error with one of the protocol's codes, as it travels in a
// response.
type Error struct {
	Code         string
	Retryable    bool
	RetryAfterMs uint64
}

func (e *Error) Error() string { return "plugin rpc: " + e.Code }

// NewError gives the error of code (which must be one of the protocol's
// codes; any other travels as "internal").
func NewError(code string) *Error { return &Error{Code: code} }

var errorCodes = map[string]bool{
	"invalid_argument": true, "invalid_config": true, "invalid_state": true, "unsupported": true,
	"permission_denied": true, "not_found": true, "resource_expired": true, "conflict": true,
	"limit_exceeded": true, "resource_exhausted": true, "unavailable": true, "timeout": true,
	"cancelled": true, "plugin_panic": true, "internal": true, "identity_mismatch": true,
	"protocol_mismatch": true, "sync_disabled": true, "suspended": true, "no_targets": true,
	"source_changed": true, "bad_proof": true, "bad_pair_proof": true, "replay": true,
	"binding_mismatch": true,
}

// IsErrorCode reports whether code is one of the protocol's error codes.
func IsErrorCode(code string) bool { return errorCodes[code] }

// CodeOf gives the protocol code an error travels as.
func CodeOf(err error) string {
	var e *Error
	switch {
	case errors.As(err, &e):
		if IsErrorCode(e.Code) {
			return e.Code
		}
	case errors.Is(err, context.DeadlineExceeded):
		return "timeout"
	case errors.Is(err, context.Canceled):
		return "cancelled"
	}
	return "internal"
}

type wireError struct {
	Code         string `json:"code"`
	Retryable    bool   `json:"retryable"`
	RetryAfterMs U64    `json:"retry_after_ms"`
}

func toWire(err error) wireError {
	w := wireError{Code: CodeOf(err)}
	var e *Error
	if errors.As(err, &e) && w.Code == e.Code {
		w.Retryable = e.Retryable
		w.RetryAfterMs = U64(e.RetryAfterMs)
	}
	return w
}
