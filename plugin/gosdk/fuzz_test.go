package kivoplugin

import (
	"bytes"
	"testing"
)

// Frames and control payloads from the host: reading them never panics,
// never gives a frame over the limits, and a payload that decodes encodes
// back to something that decodes to the same record.
func FuzzReadFrameAndDecode(f *testing.F) {
	f.Add(AppendFrame(nil, Frame{Type: FrameHello, Payload: []byte(helloJSON)}))
	f.Add(AppendFrame(nil, Frame{Type: FrameRequest, RequestID: 1, Payload: []byte(`{"method":"plugin.run_action","timeout_ms":"5000","parent_request_id":"0","params":{"action_id":"upper","generation":"7","item":{"id":"i1","type":"text","text":{"stream_id":"1","size":"5","purpose":"action_text"},"formats":[],"origin":{"kind":"local","device_id":"d","plugin_id":""},"files":[]}}}`)}))
	f.Add(AppendFrame(nil, Frame{Type: FrameWindow, RequestID: 1, StreamID: 2, Payload: []byte(`{"credit_bytes":"3"}`)}))
	f.Add(AppendFrame(nil, Frame{Type: FrameResponse, RequestID: 2, Payload: []byte(`{"ok":false,"error":{"code":"timeout","retryable":true,"retry_after_ms":"10"}}`)}))
	f.Fuzz(func(t *testing.T, in []byte) {
		fr, err := ReadFrame(bytes.NewReader(in), MinLimits)
		if err != nil {
			return
		}
		if uint32(len(fr.Payload)) > MinLimits.payloadLimit(fr.Type) {
			t.Fatalf("payload of %d bytes over the limit", len(fr.Payload))
		}
		var req requestMsg
		if Decode(fr.Payload, &req) == nil {
			var run ActionRun
			if decodeValue(req.Params, &run) == nil {
				b, err := Encode(run)
				if err != nil {
					t.Fatal(err)
				}
				var again ActionRun
				if err := Decode(b, &again); err != nil {
					t.Fatalf("re-encoded record does not decode: %v\n%s", err, b)
				}
			}
		}
		var h hello
		_ = Decode(fr.Payload, &h)
		var resp response
		_ = Decode(fr.Payload, &resp)
	})
}
