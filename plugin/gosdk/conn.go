package kivoplugin

import (
	"context"
	"crypto/subtle"
	"encoding/json"
	"fmt"
	"io"
	"strconv"
	"sync"
	"time"
)

const (
	maxCallDepth  = 4
	maxTimeoutMs  = 300000
	lateAllowance = 8 << 20
	recvBudget    = 8 << 20
)

// Call is a request of the host as a Handler sees it.
type Call struct {
	ID     uint64
	Method string
	Parent uint64
	Params json.RawMessage
	conn   *Conn
}

// Decode reads the request's parameters strictly into v.
func (c *Call) Decode(v any) error { return decodeValue(c.Params, v) }

// Conn gives the connection the request came on.
func (c *Call) Conn() *Conn { return c.conn }

// Handler serves one request of the host; its result is encoded as the
// response's result (nil: "{}"), its error travels as its code. It runs on
// a goroutine of its own and must return once ctx ends.
type Handler func(ctx context.Context, c *Call) (any, error)

// Conn is one connection after the handshake. The plug-in numbers its
// requests and streams 2, 4, 6, ...; the host 1, 3, 5, ...
type Conn struct {
	w       io.Writer
	wmu     sync.Mutex
	reqMu   sync.Mutex
	limits  Limits
	handler Handler

	ctx    context.Context
	cancel context.CancelFunc
	tasks  sync.WaitGroup

	mu          sync.Mutex
	err         error
	nextReq     uint64
	nextStream  uint64
	lastRecvReq uint64
	pending     map[uint64]*pendingCall
	inflight    map[uint64]*served
	recv        map[uint64]*RecvStream
	send        map[uint64]*SendStream
	highest     [2]uint64
	accepted    []idRange
	budgetUsed  uint64
	late        uint64
	closed      chan struct{}
	closeOnce   sync.Once
}

type pendingCall struct {
	reply     chan response
	depth     int
	cancelled bool
}

type served struct {
	cancel context.CancelFunc
	depth  int
}

type idRange struct{ first, last uint64 }

type response struct {
	OK     bool            `json:"ok"`
	Result json.RawMessage `json:"result,omitempty"`
	Error  *wireError      `json:"error,omitempty"`
}

type requestMsg struct {
	Method    string          `json:"method"`
	TimeoutMs U64             `json:"timeout_ms"`
	Parent    U64             `json:"parent_request_id"`
	Params    json.RawMessage `json:"params,omitempty"`
}

// Serve runs the plug-in's side of one connection over r and w (the
// process's standard input and output): it answers the host's HELLO with
// spec, then serves the host's requests with h until the input ends, the
// host breaks the protocol (the error) or "plugin.close" has been answered.
func Serve(r io.Reader, w io.Writer, spec Spec, h Handler) error {
	limits, err := answerHello(r, w, spec)
	if err != nil {
		return err
	}
	c := newConn(w, limits, h)
	return c.run(r)
}

func newConn(w io.Writer, limits Limits, h Handler) *Conn {
	ctx, cancel := context.WithCancel(context.Background())
	return &Conn{
		w: w, limits: limits, handler: h, ctx: ctx, cancel: cancel,
		nextReq: 2, nextStream: 2, closed: make(chan struct{}),
		pending: map[uint64]*pendingCall{}, inflight: map[uint64]*served{},
		recv: map[uint64]*RecvStream{}, send: map[uint64]*SendStream{},
	}
}

// answerHello reads the HELLO (held to the default limits) and answers it
// with the same nonce, spec and the limits offered.
func answerHello(r io.Reader, w io.Writer, spec Spec) (Limits, error) {
	f, err := ReadFrame(r, DefaultLimits)
	if err != nil {
		return Limits{}, err
	}
	if f.Type != FrameHello {
		return Limits{}, protoErr("expected HELLO")
	}
	var h hello
	if err := Decode(f.Payload, &h); err != nil {
		return Limits{}, err
	}
	if h.Protocol != 1 {
		return Limits{}, NewError("protocol_mismatch")
	}
	if err := h.Limits.Validate(); err != nil {
		return Limits{}, err
	}
	ack, err := Encode(helloAck{Protocol: 1, Nonce: h.Nonce, Spec: spec, Limits: h.Limits})
	if err != nil {
		return Limits{}, err
	}
	if _, err := w.Write(AppendFrame(nil, Frame{Type: FrameHelloAck, Payload: ack})); err != nil {
		return Limits{}, err
	}
	return h.Limits, nil
}

// SameNonce compares two nonces in constant time.
func SameNonce(a, b string) bool { return subtle.ConstantTimeCompare([]byte(a), []byte(b)) == 1 }

// Done is closed when the connection has ended.
func (c *Conn) Done() <-chan struct{} { return c.ctx.Done() }

// Err gives the error that ended the connection, if any.
func (c *Conn) Err() error {
	c.mu.Lock()
	defer c.mu.Unlock()
	return c.err
}

// Limits gives the agreed limits.
func (c *Conn) Limits() Limits { return c.limits }

func (c *Conn) fail(err error) {
	c.mu.Lock()
	if c.err == nil {
		c.err = err
	}
	for _, s := range c.recv {
		s.wake()
	}
	for _, s := range c.send {
		s.wake()
	}
	c.mu.Unlock()
	c.cancel()
}

func (c *Conn) run(r io.Reader) error {
	ended := make(chan error, 1)
	go func() {
		for {
			f, err := ReadFrame(r, c.limits)
			if err == nil {
				err = c.dispatch(f)
			}
			if err != nil {
				ended <- err
				return
			}
		}
	}()
	var err error
	select {
	case err = <-ended:
		if err == io.EOF {
			err = nil
		}
	case <-c.closed:
		// "plugin.close" has been answered: the connection ends here, and
		// whatever is still being served is cancelled.
	case <-c.ctx.Done():
		// A write failed: the host is gone.
		err = c.Err()
	}
	if err != nil {
		c.fail(err)
	} else {
		c.fail(io.ErrClosedPipe)
	}
	c.tasks.Wait()
	return err
}

func (c *Conn) write(frames []byte) error {
	c.wmu.Lock()
	_, err := c.w.Write(frames)
	c.wmu.Unlock()
	if err != nil {
		c.fail(err)
	}
	return err
}

func (c *Conn) writeFrame(t byte, req, stream uint64, payload []byte) error {
	return c.write(AppendFrame(nil, Frame{Type: t, RequestID: req, StreamID: stream, Payload: payload}))
}

func (c *Conn) dispatch(f Frame) error {
	switch f.Type {
	case FrameRequest:
		return c.onRequest(f)
	case FrameResponse:
		return c.onResponse(f)
	case FrameCancel:
		c.mu.Lock()
		s := c.inflight[f.RequestID]
		c.mu.Unlock()
		if s != nil {
			s.cancel()
		}
		return nil
	case FrameData:
		return c.onData(f)
	case FrameWindow:
		return c.onWindow(f)
	case FrameEnd:
		return c.onEnd(f)
	}
	return protoErr("unexpected handshake frame")
}

func (c *Conn) drainLocked(n int) error {
	c.late += uint64(n)
	if c.late > lateAllowance {
		return protoErr("too many late frames")
	}
	return nil
}

func (c *Conn) onRequest(f Frame) error {
	var req requestMsg
	if err := Decode(f.Payload, &req); err != nil {
		return err
	}
	id := f.RequestID
	c.mu.Lock()
	defer c.mu.Unlock()
	if c.err != nil {
		return c.err
	}
	if id&1 != 1 {
		return protoErr("request id from wrong side")
	}
	if id <= c.lastRecvReq {
		return protoErr("request id reused")
	}
	c.lastRecvReq = id
	if len(c.inflight) >= int(c.limits.MaxRequests) {
		return protoErr("too many in-flight requests")
	}
	depth := 1
	if p := uint64(req.Parent); p != 0 {
		if s, ok := c.inflight[p]; ok {
			depth = s.depth + 1
		} else if pc, ok := c.pending[p]; ok && !pc.cancelled {
			depth = pc.depth + 1
		} else {
			finished := (p&1 == 1 && p <= c.lastRecvReq) || (p&1 == 0 && p < c.nextReq)
			if !finished {
				return protoErr("parent request is not active")
			}
			c.answerLater(id, "cancelled")
			return nil
		}
	}
	if depth > maxCallDepth {
		return protoErr("requests nested too deeply")
	}
	if req.TimeoutMs < 1 || req.TimeoutMs > maxTimeoutMs {
		c.answerLater(id, "invalid_argument")
		return nil
	}
	ctx, cancel := context.WithTimeout(c.ctx, time.Duration(req.TimeoutMs)*time.Millisecond)
	c.inflight[id] = &served{cancel: cancel, depth: depth}
	call := &Call{ID: id, Method: req.Method, Parent: uint64(req.Parent), Params: req.Params, conn: c}
	c.tasks.Add(1)
	go c.serve(ctx, cancel, call)
	return nil
}

func (c *Conn) answerLater(id uint64, code string) {
	c.tasks.Add(1)
	go func() {
		defer c.tasks.Done()
		c.respond(id, nil, nil, NewError(code))
	}()
}

func (c *Conn) serve(ctx context.Context, cancel context.CancelFunc, call *Call) {
	defer c.tasks.Done()
	defer cancel()
	var result any
	var err error
	func() {
		defer func() {
			if p := recover(); p != nil {
				err = NewError("plugin_panic")
			}
		}()
		if c.handler == nil {
			err = NewError("unsupported")
			return
		}
		result, err = c.handler(ctx, call)
	}()
	c.mu.Lock()
	delete(c.inflight, call.ID)
	c.mu.Unlock()
	c.ReleaseRoot(call.ID)
	if ctx.Err() != nil && c.ctx.Err() == nil {
		err = ctx.Err()
	}
	c.respond(call.ID, ctx, result, err)
	if err == nil && call.Method == "plugin.close" {
		c.closeOnce.Do(func() { close(c.closed) })
	}
}

func (c *Conn) respond(id uint64, ctx context.Context, result any, err error) {
	var resp response
	if err != nil {
		w := toWire(err)
		resp = response{Error: &w}
	} else {
		raw := json.RawMessage("{}")
		if result != nil {
			b, e := Encode(result)
			if e != nil {
				w := wireError{Code: "internal"}
				resp = response{Error: &w}
				raw = nil
			} else {
				raw = b
			}
		}
		if raw != nil {
			resp = response{OK: true, Result: raw}
		}
	}
	b, _ := Encode(resp)
	if len(b) > int(c.limits.ControlBytes) {
		b, _ = Encode(response{Error: &wireError{Code: "internal"}})
	}
	_ = c.writeFrame(FrameResponse, id, 0, b)
}

func (c *Conn) onResponse(f Frame) error {
	tree, err := scan(f.Payload)
	if err != nil {
		return err
	}
	var resp response
	if err := decodeTree(f.Payload, tree, &resp); err != nil {
		return err
	}
	members, _ := tree.(map[string]any)
	_, hasResult := members["result"]
	hasError := resp.Error != nil
	if resp.OK && (hasError || !hasResult) {
		return protoErr("malformed success response")
	}
	if !resp.OK && (!hasError || hasResult) {
		return protoErr("malformed error response")
	}
	if !resp.OK && !IsErrorCode(resp.Error.Code) {
		return protoErr("unknown error code")
	}
	c.mu.Lock()
	defer c.mu.Unlock()
	p, ok := c.pending[f.RequestID]
	if !ok {
		if f.RequestID&1 == 1 || f.RequestID >= c.nextReq {
			return protoErr("response for unknown request")
		}
		return c.drainLocked(len(f.Payload))
	}
	delete(c.pending, f.RequestID)
	if !p.cancelled {
		p.reply <- resp
	}
	// The host has answered: it reads nothing more of the streams sent
	// under this request.
	for _, s := range c.send {
		if s.root == f.RequestID && !s.ended && s.failure == nil {
			s.failure = NewError("cancelled")
			s.wake()
		}
	}
	return nil
}

// Call sends a request to the host under parent (a request being served or
// an own call being awaited; 0 for none) and waits for its answer, which is
// decoded strictly into out (nil: the result must be "{}"). The time limit
// is ctx's deadline, at most five minutes.
func (c *Conn) Call(ctx context.Context, method string, parent uint64, params any, out any) error {
	raw := []byte("{}")
	if params != nil {
		b, err := Encode(params)
		if err != nil {
			return NewError("internal")
		}
		raw = b
	}
	deadline := time.Now().Add(5 * time.Minute)
	if d, ok := ctx.Deadline(); ok && d.Before(deadline) {
		deadline = d
	}
	ms := time.Until(deadline).Milliseconds()
	if ms < 1 {
		return NewError("timeout")
	}
	if ms > maxTimeoutMs {
		ms = maxTimeoutMs
	}
	// Held from the id's allocation until its REQUEST is written, so
	// requests leave in the order of their ids (the host refuses an id not
	// above the last it saw).
	c.reqMu.Lock()
	c.mu.Lock()
	unlockBoth := func() {
		c.mu.Unlock()
		c.reqMu.Unlock()
	}
	if c.err != nil {
		unlockBoth()
		return NewError("unavailable")
	}
	if len(c.pending) >= int(c.limits.MaxRequests) {
		unlockBoth()
		return NewError("resource_exhausted")
	}
	depth := 1
	if parent != 0 {
		if s, ok := c.inflight[parent]; ok {
			depth = s.depth + 1
		} else if pc, ok := c.pending[parent]; ok && !pc.cancelled {
			depth = pc.depth + 1
		} else {
			unlockBoth()
			return NewError("invalid_state")
		}
		if depth > maxCallDepth {
			unlockBoth()
			return NewError("invalid_argument")
		}
	}
	id := c.nextReq
	c.nextReq += 2
	p := &pendingCall{reply: make(chan response, 1), depth: depth}
	c.pending[id] = p
	req := fmt.Sprintf(`{"method":%s,"timeout_ms":"%d","parent_request_id":"%s","params":%s}`,
		mustJSON(method), ms, strconv.FormatUint(parent, 10), raw)
	if len(req) > int(c.limits.ControlBytes) {
		delete(c.pending, id)
		unlockBoth()
		return NewError("limit_exceeded")
	}
	c.mu.Unlock()
	err := c.writeFrame(FrameRequest, id, 0, []byte(req))
	c.reqMu.Unlock()
	if err != nil {
		c.mu.Lock()
		delete(c.pending, id)
		c.mu.Unlock()
		return NewError("unavailable")
	}
	timer := time.NewTimer(time.Until(deadline))
	defer timer.Stop()
	var resp response
	select {
	case resp = <-p.reply:
	case <-c.ctx.Done():
		c.mu.Lock()
		delete(c.pending, id)
		c.mu.Unlock()
		c.ReleaseRoot(id)
		return NewError("unavailable")
	case <-ctx.Done():
		return c.gaveUp(id, p, CodeOf(ctx.Err()))
	case <-timer.C:
		return c.gaveUp(id, p, "timeout")
	}
	if !resp.OK {
		c.ReleaseRoot(id)
		return &Error{Code: resp.Error.Code, Retryable: resp.Error.Retryable, RetryAfterMs: uint64(resp.Error.RetryAfterMs)}
	}
	if out == nil {
		var empty struct{}
		out = &empty
	}
	if err := decodeValue(resp.Result, out); err != nil {
		c.fail(err)
		return NewError("unavailable")
	}
	return nil
}

// The call's caller gave up: the host is told, and the entry stays (it
// still counts against the request limit) until the answer comes.
func (c *Conn) gaveUp(id uint64, p *pendingCall, code string) error {
	c.mu.Lock()
	_, still := c.pending[id]
	p.cancelled = true
	c.mu.Unlock()
	if still {
		_ = c.writeFrame(FrameCancel, id, 0, nil)
	}
	c.ReleaseRoot(id)
	return NewError(code)
}

func mustJSON(s string) string {
	b, _ := Encode(s)
	return string(b)
}

// Call makes a call to the host under this request.
func (c *Call) Call(ctx context.Context, method string, params any, out any) error {
	return c.conn.Call(ctx, method, c.ID, params, out)
}

// Notify sends a "host.notify" message under this request.
func (c *Call) Notify(ctx context.Context, message string) error {
	return c.Call(ctx, "host.notify", Notify{Message: message}, nil)
}
