// A plug-in written with the Go side of the plug-in protocol, for the
// service's tests. Its action "upper" answers the item's text in capitals.
// Its enricher, for text items when they are committed or when asked, gives
// the item the search document "go enriched <length>", the tag
// "go-enriched" and an annotation "demo.v1" whose payload holds the text's
// length and whose asset "thumb" is 100 bytes of "g".
package main

import (
	"bytes"
	"context"
	"encoding/json"
	"os"
	"strconv"

	kivoplugin "kivo/plugin/gosdk"
)

var spec = kivoplugin.Spec{
	ID:           "acme.go",
	Version:      "1.0.0",
	APIVersion:   1,
	Capabilities: []string{"action", "enricher"},
	Actions: []kivoplugin.ActionSpec{{
		ID:          "upper",
		Title:       "Upper case",
		Accepts:     []string{"text"},
		Placements:  []string{"history.item_menu"},
		PostActions: []string{"none"},
	}},
	Enricher: &kivoplugin.EnricherSpec{
		Accepts:     []string{"text"},
		Triggers:    []string{"on_commit", "manual"},
		Annotations: []string{"demo.v1"},
	},
}

func enrich(ctx context.Context, c *kivoplugin.Call) (any, error) {
	var r kivoplugin.Enrich
	if err := c.Decode(&r); err != nil {
		return nil, err
	}
	var text []byte
	if r.Item.Text != nil {
		var err error
		if text, err = c.ReadAll(ctx, *r.Item.Text, 1<<20); err != nil {
			return nil, err
		}
	}
	asset, err := c.SendToHost(ctx, "enrich_asset", bytes.Repeat([]byte("g"), 100))
	if err != nil {
		return nil, err
	}
	n := strconv.Itoa(len(text))
	return kivoplugin.EnrichResult{
		Generation: r.Generation,
		Status:     "ok",
		SearchDocs: []kivoplugin.EnrichSearchDoc{{Kind: "ocr", Text: "go enriched " + n}},
		AddTags:    []string{"go-enriched"},
		Annotations: []kivoplugin.EnrichAnnotation{{
			Type:    "demo.v1",
			Payload: json.RawMessage(`{"length":` + n + `}`),
			Assets:  []kivoplugin.EnrichAssetDesc{{Key: "thumb", MIME: "image/png", Stream: asset}},
		}},
	}, nil
}

func runAction(ctx context.Context, c *kivoplugin.Call) (any, error) {
	var r kivoplugin.ActionRun
	if err := c.Decode(&r); err != nil {
		return nil, err
	}
	out := kivoplugin.ActionResult{Generation: r.Generation}
	switch r.ActionID {
	case "upper":
		if r.Item.Text == nil {
			return nil, kivoplugin.NewError("invalid_argument")
		}
		text, err := c.ReadAll(ctx, *r.Item.Text, 1<<20)
		if err != nil {
			return nil, err
		}
		d, err := c.SendToHost(ctx, "action_text", bytes.ToUpper(text))
		if err != nil {
			return nil, err
		}
		out.Text = &d
	default:
		return nil, kivoplugin.NewError("not_found")
	}
	return out, nil
}

func main() {
	err := kivoplugin.Serve(os.Stdin, os.Stdout, spec, func(ctx context.Context, c *kivoplugin.Call) (any, error) {
		switch c.Method {
		case "plugin.init", "plugin.start", "plugin.close":
			return nil, nil
		case "plugin.run_action":
			return runAction(ctx, c)
		case "plugin.enrich":
			return enrich(ctx, c)
		}
		return nil, kivoplugin.NewError("unsupported")
	})
	if err != nil {
		os.Exit(2)
	}
}
