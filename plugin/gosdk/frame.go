// Package kivoplugin is the plug-in side of the process plug-in protocol:
// frames, the handshake, strict records, calls in both directions and
// credit-windowed byte streams. It has no dependency outside Go's standard
// library, so a plug-in can vendor it as it is.
package kivoplugin

import (
	"encoding/binary"
	"errors"
	"io"
)

// Frame types.
const (
	FrameRequest  byte = 1
	FrameResponse byte = 2
	FrameCancel   byte = 3
	FrameData     byte = 4
	FrameWindow   byte = 5
	FrameEnd      byte = 6
	FrameHello    byte = 7
	FrameHelloAck byte = 8
)

// HeaderSize is the length of a frame header: magic "KVRP", version 1,
// type, flags 0, request id, stream id, payload length and 32 reserved
// bits, all big-endian.
const HeaderSize = 32

const helloCap = 16384

// ProtocolError is a breach of the protocol by the peer; it ends the
// connection. Its text never holds the offending value.
type ProtocolError struct{ Detail string }

func (e *ProtocolError) Error() string { return "protocol error: " + e.Detail }

func protoErr(detail string) error { return &ProtocolError{Detail: detail} }

// Limits are what both sides agree on in the handshake.
type Limits struct {
	ControlBytes      int64 `json:"control_bytes"`
	DataBytes         int64 `json:"data_bytes"`
	StreamWindowBytes int64 `json:"stream_window_bytes"`
	MaxStreams        int64 `json:"max_streams"`
	MaxRequests       int64 `json:"max_requests"`
}

// MinLimits and DefaultLimits bound every valid set of limits.
var (
	MinLimits     = Limits{4096, 1024, 65536, 1, 4}
	DefaultLimits = Limits{1048576, 65536, 1048576, 32, 128}
)

// Validate refuses limits outside the inclusive bounds.
func (l Limits) Validate() error {
	in := func(v, lo, hi int64) bool { return v >= lo && v <= hi }
	if !in(l.ControlBytes, MinLimits.ControlBytes, DefaultLimits.ControlBytes) ||
		!in(l.DataBytes, MinLimits.DataBytes, DefaultLimits.DataBytes) ||
		!in(l.StreamWindowBytes, MinLimits.StreamWindowBytes, DefaultLimits.StreamWindowBytes) ||
		!in(l.MaxStreams, MinLimits.MaxStreams, DefaultLimits.MaxStreams) ||
		!in(l.MaxRequests, MinLimits.MaxRequests, DefaultLimits.MaxRequests) {
		return protoErr("limits out of range")
	}
	return nil
}

func (l Limits) payloadLimit(t byte) uint32 {
	clamp := func(v int64) uint32 {
		if v < 0 {
			return 0
		}
		if v > 0xffffffff {
			return 0xffffffff
		}
		return uint32(v)
	}
	switch t {
	case FrameCancel:
		return 0
	case FrameData:
		return clamp(l.DataBytes)
	case FrameHello, FrameHelloAck:
		if c := clamp(l.ControlBytes); c < helloCap {
			return c
		}
		return helloCap
	default:
		return clamp(l.ControlBytes)
	}
}

// Frame is one frame with its payload.
type Frame struct {
	Type      byte
	RequestID uint64
	StreamID  uint64
	Payload   []byte
}

func checkIDs(t byte, req, stream uint64, n uint32) error {
	switch t {
	case FrameRequest:
		if req == 0 || stream != 0 {
			return protoErr("bad request ids")
		}
	case FrameResponse:
		if req == 0 || stream != 0 {
			return protoErr("bad response ids")
		}
	case FrameCancel:
		if req == 0 || stream != 0 || n != 0 {
			return protoErr("bad cancel frame")
		}
	case FrameData, FrameWindow, FrameEnd:
		if req == 0 || stream == 0 {
			return protoErr("bad stream ids")
		}
		if t == FrameData && n == 0 {
			return protoErr("empty data frame")
		}
	case FrameHello, FrameHelloAck:
		if req != 0 || stream != 0 {
			return protoErr("bad handshake ids")
		}
	default:
		return protoErr("unknown frame type")
	}
	return nil
}

// ReadFrame reads one frame, checking its header against the limits before
// it allocates the payload. The end of input between frames is io.EOF,
// inside one io.ErrUnexpectedEOF.
func ReadFrame(r io.Reader, l Limits) (Frame, error) {
	var h [HeaderSize]byte
	if _, err := io.ReadFull(r, h[:]); err != nil {
		return Frame{}, err
	}
	if string(h[0:4]) != "KVRP" {
		return Frame{}, protoErr("bad magic")
	}
	if h[4] != 0 || h[5] != 1 {
		return Frame{}, protoErr("unsupported version")
	}
	if h[7] != 0 {
		return Frame{}, protoErr("nonzero flags")
	}
	if binary.BigEndian.Uint32(h[28:32]) != 0 {
		return Frame{}, protoErr("nonzero reserved bits")
	}
	t := h[6]
	if t < FrameRequest || t > FrameHelloAck {
		return Frame{}, protoErr("unknown frame type")
	}
	n := binary.BigEndian.Uint32(h[24:28])
	if n > l.payloadLimit(t) {
		return Frame{}, protoErr("payload too large")
	}
	f := Frame{Type: t, RequestID: binary.BigEndian.Uint64(h[8:16]), StreamID: binary.BigEndian.Uint64(h[16:24])}
	if err := checkIDs(t, f.RequestID, f.StreamID, n); err != nil {
		return Frame{}, err
	}
	if n > 0 {
		f.Payload = make([]byte, n)
		if _, err := io.ReadFull(r, f.Payload); err != nil {
			if errors.Is(err, io.EOF) {
				err = io.ErrUnexpectedEOF
			}
			return Frame{}, err
		}
	}
	return f, nil
}

// AppendFrame appends the encoded frame to buf.
func AppendFrame(buf []byte, f Frame) []byte {
	var h [HeaderSize]byte
	copy(h[0:4], "KVRP")
	h[5] = 1
	h[6] = f.Type
	binary.BigEndian.PutUint64(h[8:16], f.RequestID)
	binary.BigEndian.PutUint64(h[16:24], f.StreamID)
	binary.BigEndian.PutUint32(h[24:28], uint32(len(f.Payload)))
	buf = append(buf, h[:]...)
	return append(buf, f.Payload...)
}
