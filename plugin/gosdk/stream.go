package kivoplugin

import (
	"context"
	"io"
	"sort"
	"strconv"
)

type windowMsg struct {
	CreditBytes U64 `json:"credit_bytes"`
}

type endMsg struct {
	OK   bool `json:"ok"`
	Size U64  `json:"size"`
}

// RecvStream is the receiving end of a stream the host sends (an item's
// text, a part). Read gives its bytes in order, then io.EOF once the host's
// END arrived.
type RecvStream struct {
	c        *Conn
	ctx      context.Context
	id, root uint64
	size     uint64
	granted  uint64
	received uint64
	consumed uint64
	buf      [][]byte
	ended    bool
	released bool
	failure  error
	signal   chan struct{}
}

// SendStream is the sending end of a stream to the host. Write waits for
// the host's credit; Close sends END once exactly the declared size was
// written.
type SendStream struct {
	c        *Conn
	ctx      context.Context
	id, root uint64
	size     uint64
	sent     uint64
	credit   uint64
	granted  uint64
	ended    bool
	failure  error
	signal   chan struct{}
}

func (s *RecvStream) wake() {
	select {
	case s.signal <- struct{}{}:
	default:
	}
}

func (s *SendStream) wake() {
	select {
	case s.signal <- struct{}{}:
	default:
	}
}

// ID gives the stream's id.
func (s *SendStream) ID() uint64 { return s.id }

func (c *Conn) knownStreamLocked(id uint64) bool { return id <= c.highest[id&1] }

func (c *Conn) activeStreamsLocked() int {
	n := 0
	for _, s := range c.recv {
		if !s.ended {
			n++
		}
	}
	for _, s := range c.send {
		if !s.ended {
			n++
		}
	}
	return n
}

// acceptLocked records that a host stream id has been taken, so it can
// never be taken twice; neighbouring ids share one range.
func (c *Conn) acceptLocked(id uint64) error {
	i := sort.Search(len(c.accepted), func(i int) bool { return c.accepted[i].last >= id })
	if i < len(c.accepted) && c.accepted[i].first <= id {
		return NewError("invalid_state")
	}
	joinsPrev := i > 0 && c.accepted[i-1].last+2 == id
	joinsNext := i < len(c.accepted) && c.accepted[i].first >= 2 && c.accepted[i].first-2 == id
	switch {
	case joinsPrev && joinsNext:
		c.accepted[i-1].last = c.accepted[i].last
		c.accepted = append(c.accepted[:i], c.accepted[i+1:]...)
	case joinsPrev:
		c.accepted[i-1].last = id
	case joinsNext:
		c.accepted[i].first = id
	default:
		if len(c.accepted) >= int(c.limits.MaxStreams+c.limits.MaxRequests+1) {
			return NewError("resource_exhausted")
		}
		c.accepted = append(c.accepted, idRange{})
		copy(c.accepted[i+1:], c.accepted[i:])
		c.accepted[i] = idRange{id, id}
	}
	return nil
}

// grantLocked gives every receiving stream the credit its window, its size
// and the connection's receive budget allow, as WINDOW frames to write.
func (c *Conn) grantLocked() []byte {
	var out []byte
	window := uint64(c.limits.StreamWindowBytes)
	for _, s := range c.recv {
		if s.ended || s.released || s.failure != nil {
			continue
		}
		g := s.size - s.granted
		if outstanding := s.granted - s.consumed; window-outstanding < g {
			g = window - outstanding
		}
		if left := uint64(recvBudget) - c.budgetUsed; left < g {
			g = left
		}
		if g == 0 {
			continue
		}
		s.granted += g
		c.budgetUsed += g
		payload := []byte(`{"credit_bytes":"` + strconv.FormatUint(g, 10) + `"}`)
		out = AppendFrame(out, Frame{Type: FrameWindow, RequestID: s.root, StreamID: s.id, Payload: payload})
	}
	return out
}

func (c *Conn) flush(frames []byte) {
	if len(frames) > 0 {
		_ = c.write(frames)
	}
}

// Expect takes the host's stream d rooted at request root (at most max
// bytes) and grants it credit. Its reads end with ctx.
func (c *Conn) Expect(ctx context.Context, root uint64, d StreamDesc, max uint64) (*RecvStream, error) {
	id := uint64(d.StreamID)
	if id == 0 || id&1 != 1 || uint64(d.Size) > max {
		return nil, NewError("invalid_argument")
	}
	c.mu.Lock()
	if c.err != nil {
		c.mu.Unlock()
		return nil, NewError("unavailable")
	}
	if c.recv[id] != nil || c.send[id] != nil {
		c.mu.Unlock()
		return nil, NewError("invalid_state")
	}
	if c.activeStreamsLocked() >= int(c.limits.MaxStreams) {
		c.mu.Unlock()
		return nil, NewError("resource_exhausted")
	}
	if err := c.acceptLocked(id); err != nil {
		c.mu.Unlock()
		return nil, err
	}
	if id > c.highest[1] {
		c.highest[1] = id
	}
	s := &RecvStream{c: c, ctx: ctx, id: id, root: root, size: uint64(d.Size), signal: make(chan struct{}, 1)}
	c.recv[id] = s
	frames := c.grantLocked()
	c.mu.Unlock()
	c.flush(frames)
	return s, nil
}

// Read gives the next bytes of the stream.
func (s *RecvStream) Read(p []byte) (int, error) {
	if len(p) == 0 {
		return 0, nil
	}
	c := s.c
	c.mu.Lock()
	for len(s.buf) == 0 {
		switch {
		case s.failure != nil:
			err := s.failure
			c.mu.Unlock()
			return 0, err
		case s.ended:
			c.mu.Unlock()
			return 0, io.EOF
		case c.err != nil:
			c.mu.Unlock()
			return 0, NewError("unavailable")
		}
		c.mu.Unlock()
		select {
		case <-s.signal:
		case <-s.ctx.Done():
			return 0, s.ctx.Err()
		case <-c.ctx.Done():
		}
		c.mu.Lock()
	}
	n := 0
	for n < len(p) && len(s.buf) > 0 {
		k := copy(p[n:], s.buf[0])
		n += k
		if k == len(s.buf[0]) {
			s.buf = s.buf[1:]
		} else {
			s.buf[0] = s.buf[0][k:]
		}
	}
	s.consumed += uint64(n)
	c.budgetUsed -= uint64(n)
	var frames []byte
	if c.err == nil {
		frames = c.grantLocked()
	}
	c.mu.Unlock()
	c.flush(frames)
	return n, nil
}

// Close gives the stream up; its unused credit returns to the budget.
func (s *RecvStream) Close() error {
	c := s.c
	c.mu.Lock()
	c.giveUpLocked(s)
	var frames []byte
	if c.err == nil {
		frames = c.grantLocked()
	}
	c.mu.Unlock()
	c.flush(frames)
	return nil
}

func (c *Conn) giveUpLocked(s *RecvStream) {
	if s.released {
		return
	}
	s.released = true
	c.budgetUsed -= s.granted - s.consumed
	s.consumed = s.granted
	s.buf = nil
	if !s.ended && s.failure == nil {
		s.failure = NewError("cancelled")
	}
	s.ended = true
	delete(c.recv, s.id)
	s.wake()
}

// ReadAll reads the host's stream d under root whole (at most max bytes).
func (c *Conn) ReadAll(ctx context.Context, root uint64, d StreamDesc, max uint64) ([]byte, error) {
	s, err := c.Expect(ctx, root, d, max)
	if err != nil {
		return nil, err
	}
	defer s.Close()
	out := make([]byte, 0, int(d.Size))
	buf := make([]byte, 64<<10)
	for {
		n, err := s.Read(buf)
		out = append(out, buf[:n]...)
		if err == io.EOF {
			return out, nil
		}
		if err != nil {
			return nil, err
		}
	}
}

// NewSend makes a stream of size bytes to the host rooted at request root.
// The host learns of it from a record naming its StreamDesc (for instance
// through "stream.open"); its writes end with ctx.
func (c *Conn) NewSend(ctx context.Context, root uint64, purpose string, size uint64) (*SendStream, StreamDesc, error) {
	c.mu.Lock()
	defer c.mu.Unlock()
	if c.err != nil {
		return nil, StreamDesc{}, NewError("unavailable")
	}
	if c.activeStreamsLocked() >= int(c.limits.MaxStreams) {
		return nil, StreamDesc{}, NewError("resource_exhausted")
	}
	id := c.nextStream
	c.nextStream += 2
	if id > c.highest[0] {
		c.highest[0] = id
	}
	s := &SendStream{c: c, ctx: ctx, id: id, root: root, size: size, signal: make(chan struct{}, 1)}
	c.send[id] = s
	return s, StreamDesc{StreamID: U64(id), Size: U64(size), Purpose: purpose}, nil
}

// Write writes all of p, waiting for credit as needed.
func (s *SendStream) Write(p []byte) (int, error) {
	c := s.c
	maxFrame := uint64(c.limits.DataBytes)
	c.mu.Lock()
	if s.failure == nil && !s.ended && uint64(len(p)) > s.size-s.sent {
		c.mu.Unlock()
		return 0, NewError("invalid_argument")
	}
	c.mu.Unlock()
	done := 0
	for done < len(p) {
		c.mu.Lock()
		for s.credit == 0 && s.failure == nil && !s.ended && c.err == nil {
			c.mu.Unlock()
			select {
			case <-s.signal:
			case <-s.ctx.Done():
				return done, s.ctx.Err()
			case <-c.ctx.Done():
			}
			c.mu.Lock()
		}
		switch {
		case s.failure != nil:
			err := s.failure
			c.mu.Unlock()
			return done, err
		case c.err != nil:
			c.mu.Unlock()
			return done, NewError("unavailable")
		case s.ended:
			c.mu.Unlock()
			return done, NewError("invalid_state")
		}
		n := uint64(len(p) - done)
		if s.credit < n {
			n = s.credit
		}
		if maxFrame < n {
			n = maxFrame
		}
		s.credit -= n
		s.sent += n
		c.mu.Unlock()
		if err := c.writeFrame(FrameData, s.root, s.id, p[done:done+int(n)]); err != nil {
			return done, NewError("unavailable")
		}
		done += int(n)
	}
	return done, nil
}

// Close sends END; a stream not written to its declared size fails
// "invalid_state".
func (s *SendStream) Close() error {
	c := s.c
	c.mu.Lock()
	if s.failure != nil {
		err := s.failure
		c.mu.Unlock()
		return err
	}
	if s.ended {
		c.mu.Unlock()
		return nil
	}
	s.ended = true
	if s.sent != s.size {
		s.failure = NewError("invalid_state")
		delete(c.send, s.id)
		c.mu.Unlock()
		return s.failure
	}
	c.mu.Unlock()
	return c.writeFrame(FrameEnd, s.root, s.id, []byte(`{"ok":true,"size":"`+strconv.FormatUint(s.size, 10)+`"}`))
}

// SendToHost opens a stream of purpose under the request being served
// with "stream.open", writes body into it and closes it; it gives the
// stream's description for the request's result.
func (c *Call) SendToHost(ctx context.Context, purpose string, body []byte) (StreamDesc, error) {
	s, d, err := c.conn.NewSend(ctx, c.ID, purpose, uint64(len(body)))
	if err != nil {
		return StreamDesc{}, err
	}
	if err := c.Call(ctx, "stream.open", d, nil); err != nil {
		return StreamDesc{}, err
	}
	if _, err := s.Write(body); err != nil {
		return StreamDesc{}, err
	}
	return d, s.Close()
}

// ReadAll reads the host's stream d under the request being served whole.
func (c *Call) ReadAll(ctx context.Context, d StreamDesc, max uint64) ([]byte, error) {
	return c.conn.ReadAll(ctx, c.ID, d, max)
}

// ReleaseRoot ends every stream rooted at the request.
func (c *Conn) ReleaseRoot(root uint64) {
	if root == 0 {
		return
	}
	c.mu.Lock()
	for _, s := range c.recv {
		if s.root == root {
			c.giveUpLocked(s)
		}
	}
	for id, s := range c.send {
		if s.root != root {
			continue
		}
		if !s.ended && s.failure == nil {
			s.failure = NewError("cancelled")
		}
		s.ended = true
		delete(c.send, id)
		s.wake()
	}
	var frames []byte
	if c.err == nil {
		frames = c.grantLocked()
	}
	c.mu.Unlock()
	c.flush(frames)
}

func (c *Conn) onWindow(f Frame) error {
	var w windowMsg
	if err := Decode(f.Payload, &w); err != nil {
		return err
	}
	if w.CreditBytes == 0 {
		return protoErr("zero credit")
	}
	c.mu.Lock()
	defer c.mu.Unlock()
	s := c.send[f.StreamID]
	if s == nil {
		if !c.knownStreamLocked(f.StreamID) {
			return protoErr("window for unknown stream")
		}
		return c.drainLocked(len(f.Payload))
	}
	if f.RequestID != s.root {
		return protoErr("stream root mismatch")
	}
	add, window := uint64(w.CreditBytes), uint64(c.limits.StreamWindowBytes)
	if s.credit > window || add > window-s.credit || s.granted > s.size || add > s.size-s.granted {
		return protoErr("credit beyond window or size")
	}
	s.credit += add
	s.granted += add
	s.wake()
	return nil
}

func (c *Conn) onData(f Frame) error {
	c.mu.Lock()
	defer c.mu.Unlock()
	s := c.recv[f.StreamID]
	if s == nil {
		if c.send[f.StreamID] != nil {
			return protoErr("data on a stream this side sends")
		}
		if !c.knownStreamLocked(f.StreamID) {
			return protoErr("data for unknown stream")
		}
		return c.drainLocked(len(f.Payload))
	}
	if f.RequestID != s.root {
		return protoErr("stream root mismatch")
	}
	n := uint64(len(f.Payload))
	if s.ended || s.failure != nil || n > s.granted-s.received || s.received+n > s.size {
		return protoErr("data beyond granted credit")
	}
	s.received += n
	s.buf = append(s.buf, f.Payload)
	s.wake()
	return nil
}

func (c *Conn) onEnd(f Frame) error {
	var e endMsg
	if err := Decode(f.Payload, &e); err != nil {
		return err
	}
	c.mu.Lock()
	defer c.mu.Unlock()
	s := c.recv[f.StreamID]
	if s == nil {
		if c.knownStreamLocked(f.StreamID) && c.send[f.StreamID] == nil {
			return c.drainLocked(len(f.Payload))
		}
		return protoErr("end for unknown stream")
	}
	if f.RequestID != s.root || !e.OK || s.ended || uint64(e.Size) != s.size || s.received != s.size {
		return protoErr("stream ended with the wrong size")
	}
	s.ended = true
	s.wake()
	return nil
}
