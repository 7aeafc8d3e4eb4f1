package kivoplugin

import (
	"bytes"
	"context"
	"encoding/binary"
	"errors"
	"io"
	"strings"
	"testing"
	"time"
)

func header(t byte, req, stream uint64, n uint32) []byte {
	return AppendFrame(nil, Frame{Type: t, RequestID: req, StreamID: stream})[:HeaderSize:HeaderSize][:HeaderSize]
}

func withLen(h []byte, n uint32) []byte {
	h = append([]byte(nil), h...)
	binary.BigEndian.PutUint32(h[24:28], n)
	return h
}

func TestReadFrameRefusals(t *testing.T) {
	good := AppendFrame(nil, Frame{Type: FrameRequest, RequestID: 1, Payload: []byte("{}")})
	mutate := func(i int, v byte) []byte {
		b := append([]byte(nil), good...)
		b[i] = v
		return b
	}
	cases := []struct {
		name string
		in   []byte
		want string
	}{
		{"magic", mutate(0, 'X'), "bad magic"},
		{"version high byte", mutate(4, 1), "unsupported version"},
		{"version", mutate(5, 2), "unsupported version"},
		{"flags", mutate(7, 1), "nonzero flags"},
		{"reserved", mutate(31, 1), "nonzero reserved bits"},
		{"type zero", mutate(6, 0), "unknown frame type"},
		{"type nine", mutate(6, 9), "unknown frame type"},
		{"request without id", header(FrameRequest, 0, 0, 0), "bad request ids"},
		{"request with stream", header(FrameRequest, 1, 3, 0), "bad request ids"},
		{"response with stream", header(FrameResponse, 1, 3, 0), "bad response ids"},
		{"cancel with payload", withLen(header(FrameCancel, 1, 0, 0), 1), "payload too large"},
		{"data without stream", header(FrameData, 1, 0, 0), "bad stream ids"},
		{"empty data", header(FrameData, 1, 3, 0), "empty data frame"},
		{"hello with ids", header(FrameHello, 1, 0, 0), "bad handshake ids"},
		{"data over the limit", withLen(header(FrameData, 1, 3, 0), uint32(DefaultLimits.DataBytes)+1), "payload too large"},
		{"hello over its cap", withLen(header(FrameHello, 0, 0, 0), helloCap+1), "payload too large"},
	}
	for _, c := range cases {
		_, err := ReadFrame(bytes.NewReader(c.in), DefaultLimits)
		var pe *ProtocolError
		if !errors.As(err, &pe) || pe.Detail != c.want {
			t.Errorf("%s: got %v, want %q", c.name, err, c.want)
		}
	}
	if _, err := ReadFrame(bytes.NewReader(nil), DefaultLimits); err != io.EOF {
		t.Errorf("empty input: %v", err)
	}
	if _, err := ReadFrame(bytes.NewReader(good[:10]), DefaultLimits); err != io.ErrUnexpectedEOF {
		t.Errorf("cut header: %v", err)
	}
	if _, err := ReadFrame(bytes.NewReader(good[:len(good)-1]), DefaultLimits); err != io.ErrUnexpectedEOF {
		t.Errorf("cut payload: %v", err)
	}
	f, err := ReadFrame(bytes.NewReader(good), DefaultLimits)
	if err != nil || f.Type != FrameRequest || f.RequestID != 1 || string(f.Payload) != "{}" {
		t.Errorf("good frame: %+v %v", f, err)
	}
}

func TestDecodeIsStrict(t *testing.T) {
	deep := strings.Repeat(`{"a":`, 33) + "1" + strings.Repeat("}", 33)
	cases := []struct {
		name, in, want string
	}{
		{"unknown member", `{"stream_id":"1","size":"2","purpose":"x","extra":1}`, "invalid payload"},
		{"member in another case", `{"Stream_ID":"1","size":"2","purpose":"x"}`, "invalid payload"},
		{"nested unknown member", `{"kind":"a","item_id":"b","at_ms":"1"}`, ""},
		{"duplicate", `{"size":"2","size":"3"}`, "duplicate key"},
		{"trailing", `{"size":"2"} {}`, "trailing content"},
		{"trailing garbage", `{"size":"2"}x`, "trailing content"},
		{"not an object", `["size"]`, "payload must be a JSON object"},
		{"invalid utf-8", "{\"purpose\":\"\xff\"}", "payload is not valid UTF-8"},
		{"too deep", deep, "JSON nested too deeply"},
		{"number for uint64", `{"size":2}`, "invalid payload"},
		{"leading zero", `{"size":"02"}`, "invalid payload"},
		{"uint64 overflow", `{"size":"18446744073709551616"}`, "invalid payload"},
		{"wrong type", `{"purpose":1}`, "invalid payload"},
	}
	for _, c := range cases {
		var d StreamDesc
		var err error
		if c.name == "nested unknown member" {
			var e Event
			err = Decode([]byte(c.in), &e)
		} else {
			err = Decode([]byte(c.in), &d)
		}
		if c.want == "" {
			if err != nil {
				t.Errorf("%s: %v", c.name, err)
			}
			continue
		}
		var pe *ProtocolError
		if !errors.As(err, &pe) || pe.Detail != c.want {
			t.Errorf("%s: got %v, want %q", c.name, err, c.want)
		}
	}
	var r ActionRun
	if err := Decode([]byte(`{"action_id":"a","generation":"1","item":{"id":"i","type":"text","text":null,"formats":[],"origin":{"kind":"local","device_id":"","plugin_id":"","x":1},"files":[]}}`), &r); err == nil {
		t.Error("an unknown member inside a nested record was accepted")
	}
	var d StreamDesc
	if err := Decode([]byte(`{"stream_id":"18446744073709551615","size":"0","purpose":"p"}`), &d); err != nil || d.StreamID != 18446744073709551615 {
		t.Errorf("largest uint64: %v %v", d, err)
	}
	b, _ := Encode(Notify{Message: "<a&b>\u2028"})
	if string(b) != `{"message":"\u003ca\u0026b\u003e\u2028"}` {
		t.Errorf("encoding: %s", b)
	}
}

// hostEnd plays the host over two pipes.
type hostEnd struct {
	t   *testing.T
	in  *io.PipeReader // what the plug-in writes
	out *io.PipeWriter // what the plug-in reads
}

func (h *hostEnd) send(f Frame) {
	if _, err := h.out.Write(AppendFrame(nil, f)); err != nil {
		h.t.Fatalf("write: %v", err)
	}
}

func (h *hostEnd) read() Frame {
	f, err := ReadFrame(h.in, DefaultLimits)
	if err != nil {
		h.t.Fatalf("read: %v", err)
	}
	return f
}

func start(t *testing.T, spec Spec, h Handler) (*hostEnd, chan error) {
	pr, pw := io.Pipe() // host → plug-in
	hr, hw := io.Pipe() // plug-in → host
	done := make(chan error, 1)
	go func() {
		done <- Serve(pr, hw, spec, h)
		hw.Close()
	}()
	return &hostEnd{t: t, in: hr, out: pw}, done
}

const helloJSON = `{"protocol":1,"nonce":"n0nce","expected_spec":{"id":"acme.go","version":"1.0.0","api_version":1,"capabilities":["action"]},"limits":{"control_bytes":1048576,"data_bytes":65536,"stream_window_bytes":1048576,"max_streams":32,"max_requests":128}}`

func TestHandshakeAnswersWithTheOwnSpec(t *testing.T) {
	spec := Spec{ID: "acme.go", Version: "2.0.0", APIVersion: 1, Capabilities: []string{"action"}}
	h, done := start(t, spec, nil)
	h.send(Frame{Type: FrameHello, Payload: []byte(helloJSON)})
	ack := h.read()
	if ack.Type != FrameHelloAck {
		t.Fatalf("type %d", ack.Type)
	}
	want := `{"protocol":1,"nonce":"n0nce","spec":{"id":"acme.go","version":"2.0.0","api_version":1,"capabilities":["action"]},"limits":{"control_bytes":1048576,"data_bytes":65536,"stream_window_bytes":1048576,"max_streams":32,"max_requests":128}}`
	if string(ack.Payload) != want {
		t.Errorf("ack\n got %s\nwant %s", ack.Payload, want)
	}
	h.out.Close()
	if err := <-done; err != nil {
		t.Errorf("end of input: %v", err)
	}
}

func TestHandshakeRefusals(t *testing.T) {
	cases := []struct{ name, hello, want string }{
		{"limits out of range", strings.Replace(helloJSON, `"max_streams":32`, `"max_streams":33`, 1), "protocol error: limits out of range"},
		{"unknown member", strings.Replace(helloJSON, `"nonce"`, `"extra":1,"nonce"`, 1), "protocol error: invalid payload"},
		{"other protocol", strings.Replace(helloJSON, `"protocol":1`, `"protocol":2`, 1), "plugin rpc: protocol_mismatch"},
	}
	for _, c := range cases {
		h, done := start(t, Spec{}, nil)
		h.send(Frame{Type: FrameHello, Payload: []byte(c.hello)})
		if err := <-done; err == nil || err.Error() != c.want {
			t.Errorf("%s: got %v, want %q", c.name, err, c.want)
		}
	}
	h, done := start(t, Spec{}, nil)
	h.send(Frame{Type: FrameRequest, RequestID: 1, Payload: []byte("{}")})
	if err := <-done; err == nil || err.Error() != "protocol error: expected HELLO" {
		t.Errorf("request first: %v", err)
	}
}

// An action reads the item's text on a host stream and answers it on a
// stream of its own opened with "stream.open", as the host drives it.
func TestActionRoundTripWithStreams(t *testing.T) {
	spec := Spec{ID: "acme.go", Version: "1.0.0", APIVersion: 1, Capabilities: []string{"action"}}
	h, done := start(t, spec, func(ctx context.Context, c *Call) (any, error) {
		var r ActionRun
		if err := c.Decode(&r); err != nil {
			return nil, err
		}
		text, err := c.ReadAll(ctx, *r.Item.Text, 1<<20)
		if err != nil {
			return nil, err
		}
		d, err := c.SendToHost(ctx, "action_text", bytes.ToUpper(text))
		if err != nil {
			return nil, err
		}
		return ActionResult{Generation: r.Generation, Text: &d}, nil
	})
	h.send(Frame{Type: FrameHello, Payload: []byte(helloJSON)})
	h.read()
	params := `{"action_id":"upper","generation":"7","item":{"id":"i1","type":"text","text":{"stream_id":"1","size":"5","purpose":"action_text"},"formats":["text/plain"],"origin":{"kind":"local","device_id":"d","plugin_id":""},"files":[]}}`
	h.send(Frame{Type: FrameRequest, RequestID: 1, Payload: []byte(`{"method":"plugin.run_action","timeout_ms":"5000","parent_request_id":"0","params":` + params + `}`)})
	if w := h.read(); w.Type != FrameWindow || w.RequestID != 1 || w.StreamID != 1 || string(w.Payload) != `{"credit_bytes":"5"}` {
		t.Fatalf("window: %+v %s", w, w.Payload)
	}
	h.send(Frame{Type: FrameData, RequestID: 1, StreamID: 1, Payload: []byte("hel")})
	h.send(Frame{Type: FrameData, RequestID: 1, StreamID: 1, Payload: []byte("lo")})
	h.send(Frame{Type: FrameEnd, RequestID: 1, StreamID: 1, Payload: []byte(`{"ok":true,"size":"5"}`)})
	open := h.read()
	wantOpen := `{"method":"stream.open","timeout_ms":"`
	if open.Type != FrameRequest || open.RequestID != 2 || !strings.HasPrefix(string(open.Payload), wantOpen) ||
		!strings.HasSuffix(string(open.Payload), `","parent_request_id":"1","params":{"stream_id":"2","size":"5","purpose":"action_text"}}`) {
		t.Fatalf("stream.open: %+v %s", open, open.Payload)
	}
	h.send(Frame{Type: FrameWindow, RequestID: 1, StreamID: 2, Payload: []byte(`{"credit_bytes":"3"}`)})
	h.send(Frame{Type: FrameResponse, RequestID: 2, Payload: []byte(`{"ok":true,"result":{}}`)})
	if d := h.read(); d.Type != FrameData || d.StreamID != 2 || string(d.Payload) != "HEL" {
		t.Fatalf("first data: %+v %q", d, d.Payload)
	}
	h.send(Frame{Type: FrameWindow, RequestID: 1, StreamID: 2, Payload: []byte(`{"credit_bytes":"2"}`)})
	if d := h.read(); d.Type != FrameData || string(d.Payload) != "LO" {
		t.Fatalf("second data: %+v %q", d, d.Payload)
	}
	if e := h.read(); e.Type != FrameEnd || string(e.Payload) != `{"ok":true,"size":"5"}` {
		t.Fatalf("end: %+v %s", e, e.Payload)
	}
	resp := h.read()
	if resp.Type != FrameResponse || resp.RequestID != 1 ||
		string(resp.Payload) != `{"ok":true,"result":{"generation":"7","text":{"stream_id":"2","size":"5","purpose":"action_text"}}}` {
		t.Fatalf("response: %+v %s", resp, resp.Payload)
	}
	h.out.Close()
	if err := <-done; err != nil {
		t.Errorf("end: %v", err)
	}
}

// The host's protocol breaches end the connection with their reason;
// request-level faults are answered and the connection goes on.
func TestServingRules(t *testing.T) {
	req := func(id uint64, method, timeout, parent string) Frame {
		return Frame{Type: FrameRequest, RequestID: id, Payload: []byte(`{"method":"` + method + `","timeout_ms":"` + timeout + `","parent_request_id":"` + parent + `","params":{}}`)}
	}
	handler := func(ctx context.Context, c *Call) (any, error) {
		switch c.Method {
		case "panic":
			panic("boom")
		case "fail":
			return nil, NewError("not_found")
		case "other":
			return nil, errors.New("own words")
		case "wait":
			<-ctx.Done()
			return nil, ctx.Err()
		}
		return nil, nil
	}
	answered := []struct {
		name string
		f    Frame
		want string
	}{
		{"served", req(1, "ok", "1000", "0"), `{"ok":true,"result":{}}`},
		{"panic", req(3, "panic", "1000", "0"), `{"ok":false,"error":{"code":"plugin_panic","retryable":false,"retry_after_ms":"0"}}`},
		{"coded error", req(5, "fail", "1000", "0"), `{"ok":false,"error":{"code":"not_found","retryable":false,"retry_after_ms":"0"}}`},
		{"own error text stays inside", req(7, "other", "1000", "0"), `{"ok":false,"error":{"code":"internal","retryable":false,"retry_after_ms":"0"}}`},
		{"zero time limit", req(9, "ok", "0", "0"), `{"ok":false,"error":{"code":"invalid_argument","retryable":false,"retry_after_ms":"0"}}`},
		{"time limit too long", req(11, "ok", "300001", "0"), `{"ok":false,"error":{"code":"invalid_argument","retryable":false,"retry_after_ms":"0"}}`},
		{"finished parent", req(13, "ok", "1000", "1"), `{"ok":false,"error":{"code":"cancelled","retryable":false,"retry_after_ms":"0"}}`},
		{"deadline", req(15, "wait", "20", "0"), `{"ok":false,"error":{"code":"timeout","retryable":false,"retry_after_ms":"0"}}`},
	}
	h, done := start(t, Spec{}, handler)
	h.send(Frame{Type: FrameHello, Payload: []byte(helloJSON)})
	h.read()
	for _, c := range answered {
		h.send(c.f)
		r := h.read()
		if r.RequestID != c.f.RequestID || string(r.Payload) != c.want {
			t.Errorf("%s: got %d %s", c.name, r.RequestID, r.Payload)
		}
	}
	// A cancel ends the wait with "cancelled".
	h.send(req(17, "wait", "60000", "0"))
	h.send(Frame{Type: FrameCancel, RequestID: 17})
	if r := h.read(); string(r.Payload) != `{"ok":false,"error":{"code":"cancelled","retryable":false,"retry_after_ms":"0"}}` {
		t.Errorf("cancel: %s", r.Payload)
	}
	h.out.Close()
	<-done

	breaches := []struct {
		name string
		f    Frame
		want string
	}{
		{"even request id", req(2, "ok", "1000", "0"), "request id from wrong side"},
		{"unknown member", Frame{Type: FrameRequest, RequestID: 1, Payload: []byte(`{"method":"ok","timeout_ms":"1","parent_request_id":"0","x":1}`)}, "invalid payload"},
		{"parent never seen", req(1, "ok", "1000", "9"), "parent request is not active"},
		{"response to no call", Frame{Type: FrameResponse, RequestID: 4, Payload: []byte(`{"ok":true,"result":{}}`)}, "response for unknown request"},
		{"data for unknown stream", Frame{Type: FrameData, RequestID: 1, StreamID: 5, Payload: []byte("x")}, "data for unknown stream"},
		{"window for unknown stream", Frame{Type: FrameWindow, RequestID: 1, StreamID: 4, Payload: []byte(`{"credit_bytes":"1"}`)}, "window for unknown stream"},
		{"zero credit", Frame{Type: FrameWindow, RequestID: 1, StreamID: 4, Payload: []byte(`{"credit_bytes":"0"}`)}, "zero credit"},
		{"hello again", Frame{Type: FrameHello, Payload: []byte(helloJSON)}, "unexpected handshake frame"},
	}
	for _, c := range breaches {
		h, done := start(t, Spec{}, handler)
		h.send(Frame{Type: FrameHello, Payload: []byte(helloJSON)})
		h.read()
		go h.send(c.f)
		var err error
		select {
		case err = <-done:
		case <-time.After(5 * time.Second):
			t.Fatalf("%s: still serving", c.name)
		}
		var pe *ProtocolError
		if !errors.As(err, &pe) || pe.Detail != c.want {
			t.Errorf("%s: got %v, want %q", c.name, err, c.want)
		}
	}
}

// Answering "plugin.close" ends Serve even while the host keeps its end
// open.
func TestCloseEndsServing(t *testing.T) {
	h, done := start(t, Spec{}, func(ctx context.Context, c *Call) (any, error) { return nil, nil })
	h.send(Frame{Type: FrameHello, Payload: []byte(helloJSON)})
	h.read()
	h.send(Frame{Type: FrameRequest, RequestID: 1, Payload: []byte(`{"method":"plugin.close","timeout_ms":"1000","parent_request_id":"0","params":{}}`)})
	if r := h.read(); string(r.Payload) != `{"ok":true,"result":{}}` {
		t.Fatalf("close: %s", r.Payload)
	}
	select {
	case err := <-done:
		if err != nil {
			t.Errorf("close: %v", err)
		}
	case <-time.After(5 * time.Second):
		t.Fatal("Serve did not return after plugin.close")
	}
}

// A call of a handler whose write fails (the host stopped reading) fails
// "unavailable" and ends the connection with the write's error.
func TestAFailedWriteEndsTheConnection(t *testing.T) {
	called := make(chan error, 1)
	h, done := start(t, Spec{}, func(ctx context.Context, c *Call) (any, error) {
		err := c.Notify(ctx, "hello")
		called <- err
		return nil, err
	})
	h.send(Frame{Type: FrameHello, Payload: []byte(helloJSON)})
	h.read()
	h.in.Close()
	h.send(Frame{Type: FrameRequest, RequestID: 1, Payload: []byte(`{"method":"x","timeout_ms":"5000","parent_request_id":"0","params":{}}`)})
	select {
	case err := <-called:
		if CodeOf(err) != "unavailable" {
			t.Errorf("call: %v", err)
		}
	case <-time.After(5 * time.Second):
		t.Fatal("the call never returned")
	}
	select {
	case err := <-done:
		if !errors.Is(err, io.ErrClosedPipe) {
			t.Errorf("Serve: %v", err)
		}
	case <-time.After(5 * time.Second):
		t.Fatal("Serve did not end")
	}
}
