package kivoplugin

import (
	"bytes"
	"encoding/json"
	"io"
	"reflect"
	"strconv"
	"strings"
	"unicode/utf8"
)

const maxDepth = 32

// U64 is an unsigned 64-bit integer, written on the wire as a decimal
// string (JSON numbers lose precision above 2^53 in many readers).
type U64 uint64

// MarshalJSON writes the decimal string.
func (u U64) MarshalJSON() ([]byte, error) {
	return []byte(`"` + strconv.FormatUint(uint64(u), 10) + `"`), nil
}

// UnmarshalJSON accepts only a string of decimal digits without leading
// zeros that fits 64 bits.
func (u *U64) UnmarshalJSON(b []byte) error {
	var s string
	if len(b) == 0 || b[0] != '"' || json.Unmarshal(b, &s) != nil {
		return protoErr("invalid uint64 string")
	}
	if s == "" || len(s) > 20 || (len(s) > 1 && s[0] == '0') {
		return protoErr("invalid uint64 string")
	}
	for _, c := range s {
		if c < '0' || c > '9' {
			return protoErr("invalid uint64 string")
		}
	}
	v, err := strconv.ParseUint(s, 10, 64)
	if err != nil {
		return protoErr("uint64 out of range")
	}
	*u = U64(v)
	return nil
}

// Decode reads a control payload into v strictly: valid UTF-8, one JSON
// object and nothing after it, at most 32 levels deep, no member name twice
// in one object, no member v's type does not name (compared exactly, not
// ignoring case as encoding/json would) and no value of the wrong type.
// Every refusal is a ProtocolError with a fixed detail.
func Decode(payload []byte, v any) error {
	if !utf8.Valid(payload) {
		return protoErr("payload is not valid UTF-8")
	}
	trimmed := bytes.TrimLeft(payload, " \t\r\n")
	if len(trimmed) == 0 || trimmed[0] != '{' {
		return protoErr("payload must be a JSON object")
	}
	tree, err := scan(payload)
	if err != nil {
		return err
	}
	return decodeTree(payload, tree, v)
}

// decodeValue is Decode for a value already scanned as part of a larger
// payload (a request's parameters, a response's result).
func decodeValue(raw json.RawMessage, v any) error {
	if len(raw) == 0 || bytes.Equal(raw, []byte("null")) {
		raw = []byte("{}")
	}
	return Decode(raw, v)
}

func decodeTree(payload []byte, tree any, v any) error {
	if !knownMembers(tree, reflect.TypeOf(v)) {
		return protoErr("invalid payload")
	}
	d := json.NewDecoder(bytes.NewReader(payload))
	d.DisallowUnknownFields()
	if err := d.Decode(v); err != nil {
		return protoErr("invalid payload")
	}
	return nil
}

// scan checks the token rules and gives the value as a tree of
// map[string]any, []any and scalars, for the member check.
func scan(payload []byte) (any, error) {
	d := json.NewDecoder(bytes.NewReader(payload))
	d.UseNumber()
	var value func(depth int) (any, error)
	value = func(depth int) (any, error) {
		tok, err := d.Token()
		if err != nil {
			return nil, protoErr("invalid JSON")
		}
		delim, ok := tok.(json.Delim)
		if !ok {
			return tok, nil
		}
		if depth+1 > maxDepth {
			return nil, protoErr("JSON nested too deeply")
		}
		switch delim {
		case '{':
			m := map[string]any{}
			for d.More() {
				kt, err := d.Token()
				if err != nil {
					return nil, protoErr("invalid JSON")
				}
				k := kt.(string)
				if _, dup := m[k]; dup {
					return nil, protoErr("duplicate key")
				}
				if m[k], err = value(depth + 1); err != nil {
					return nil, err
				}
			}
			if _, err := d.Token(); err != nil {
				return nil, protoErr("invalid JSON")
			}
			return m, nil
		case '[':
			var a []any
			for d.More() {
				e, err := value(depth + 1)
				if err != nil {
					return nil, err
				}
				a = append(a, e)
			}
			if _, err := d.Token(); err != nil {
				return nil, protoErr("invalid JSON")
			}
			return a, nil
		}
		return nil, protoErr("invalid JSON")
	}
	tree, err := value(0)
	if err != nil {
		return nil, err
	}
	if _, err := d.Token(); err != io.EOF {
		return nil, protoErr("trailing content")
	}
	return tree, nil
}

var rawType = reflect.TypeOf(json.RawMessage(nil))

// knownMembers reports whether every object member in tree is named exactly
// by a field of t (json tag or field name), recursively.
func knownMembers(tree any, t reflect.Type) bool {
	for t.Kind() == reflect.Pointer {
		t = t.Elem()
	}
	if t == rawType || t.Kind() == reflect.Interface {
		return true
	}
	switch node := tree.(type) {
	case map[string]any:
		switch t.Kind() {
		case reflect.Map:
			for _, v := range node {
				if !knownMembers(v, t.Elem()) {
					return false
				}
			}
			return true
		case reflect.Struct:
			fields := map[string]reflect.Type{}
			for i := 0; i < t.NumField(); i++ {
				f := t.Field(i)
				if !f.IsExported() {
					continue
				}
				name, _, _ := strings.Cut(f.Tag.Get("json"), ",")
				if name == "-" {
					continue
				}
				if name == "" {
					name = f.Name
				}
				fields[name] = f.Type
			}
			for k, v := range node {
				ft, ok := fields[k]
				if !ok || !knownMembers(v, ft) {
					return false
				}
			}
			return true
		}
		return true // the decoder refuses an object of another type
	case []any:
		if t.Kind() != reflect.Slice && t.Kind() != reflect.Array {
			return true
		}
		for _, e := range node {
			if !knownMembers(e, t.Elem()) {
				return false
			}
		}
	}
	return true
}

// Encode writes v as compact JSON in its fields' order; <, >, &, U+2028
// and U+2029 are escaped and invalid UTF-8 is replaced by U+FFFD, as the
// host writes its own payloads.
func Encode(v any) ([]byte, error) {
	return json.Marshal(v)
}
