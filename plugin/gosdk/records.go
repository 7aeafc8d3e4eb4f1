package kivoplugin

import "encoding/json"

// Spec is a plug-in's declaration; the host compares the one a plug-in
// gives in the handshake with the one it expects from the manifest.
type Spec struct {
	ID               string        `json:"id"`
	Version          string        `json:"version"`
	APIVersion       int64         `json:"api_version"`
	SettingsSHA256   string        `json:"settings_sha256,omitempty"`
	Capabilities     []string      `json:"capabilities"`
	ProcessorStage   string        `json:"processor_stage,omitempty"`
	TransportKind    string        `json:"transport_kind,omitempty"`
	ExternalChannels bool          `json:"external_channels,omitempty"`
	RemoteRevocation bool          `json:"remote_revocation,omitempty"`
	Actions          []ActionSpec  `json:"actions,omitempty"`
	Enricher         *EnricherSpec `json:"enricher,omitempty"`
}

// ActionSpec declares one action.
type ActionSpec struct {
	ID          string         `json:"id"`
	Title       string         `json:"title"`
	Icon        string         `json:"icon,omitempty"`
	Accepts     []string       `json:"accepts"`
	Effect      string         `json:"effect,omitempty"`
	Placements  []string       `json:"placements"`
	PostActions []string       `json:"post_actions,omitempty"`
	Cue         *ActionCueSpec `json:"cue,omitempty"`
	TimeoutMs   int64          `json:"timeout_ms,omitempty"`
}

// ActionCueSpec says where an action is offered unasked.
type ActionCueSpec struct {
	Origins  []string        `json:"origins,omitempty"`
	Priority int64           `json:"priority,omitempty"`
	Match    *ActionCueMatch `json:"match,omitempty"`
}

// ActionCueMatch narrows the items a cue is offered for.
type ActionCueMatch struct {
	RequiredTags []string `json:"required_tags,omitempty"`
	Regex        string   `json:"regex,omitempty"`
	MinBytes     int64    `json:"min_bytes,omitempty"`
	MaxBytes     int64    `json:"max_bytes,omitempty"`
	MIME         []string `json:"mime,omitempty"`
}

// EnricherSpec declares the enricher.
type EnricherSpec struct {
	Accepts      []string `json:"accepts"`
	RequiredTags []string `json:"required_tags,omitempty"`
	Triggers     []string `json:"triggers"`
	Annotations  []string `json:"annotations,omitempty"`
	TimeoutMs    int64    `json:"timeout_ms,omitempty"`
}

type hello struct {
	Protocol     int64  `json:"protocol"`
	Nonce        string `json:"nonce"`
	ExpectedSpec Spec   `json:"expected_spec"`
	Limits       Limits `json:"limits"`
}

type helloAck struct {
	Protocol int64  `json:"protocol"`
	Nonce    string `json:"nonce"`
	Spec     Spec   `json:"spec"`
	Limits   Limits `json:"limits"`
}

// StreamDesc names a stream inside a record.
type StreamDesc struct {
	StreamID U64    `json:"stream_id"`
	Size     U64    `json:"size"`
	Purpose  string `json:"purpose"`
}

// Init is "plugin.init"'s parameters.
type Init struct {
	Config json.RawMessage `json:"config,omitempty"`
	Events []string        `json:"events"`
}

// Notify is "host.notify"'s parameters.
type Notify struct {
	Message string `json:"message"`
}

// OpenActionPart is "action.open_part"'s parameters.
type OpenActionPart struct {
	Index int64 `json:"index"`
}

// Origin says where an item came from.
type Origin struct {
	Kind     string `json:"kind"`
	DeviceID string `json:"device_id"`
	PluginID string `json:"plugin_id"`
}

// File is one file of an item.
type File struct {
	Name string `json:"name"`
	Size U64    `json:"size"`
}

// Item is the item a call is about; its text, when it has one, arrives on
// the stream Text names.
type Item struct {
	ID                string          `json:"id"`
	Type              string          `json:"type"`
	Text              *StreamDesc     `json:"text"`
	Formats           []string        `json:"formats"`
	Origin            Origin          `json:"origin"`
	SourceApplication json.RawMessage `json:"source_application,omitempty"`
	Files             []File          `json:"files"`
}

// Policy is the item's policy as processing finds it.
type Policy struct {
	Persist     bool     `json:"persist"`
	Sync        bool     `json:"sync"`
	ExpiresAtMs U64      `json:"expires_at_ms"`
	Tags        []string `json:"tags"`
}

// ActionPart describes one part an action or enrichment may open.
type ActionPart struct {
	MIME string `json:"mime"`
	File bool   `json:"file"`
	Name string `json:"name"`
	Size U64    `json:"size"`
}

// Process is "plugin.process"'s parameters.
type Process struct {
	Event      string `json:"event"`
	Generation U64    `json:"generation"`
	Item       Item   `json:"item"`
	Policy     Policy `json:"policy"`
}

// Patch is "plugin.process"'s result.
type Patch struct {
	Generation    U64       `json:"generation"`
	Persist       *bool     `json:"persist,omitempty"`
	Sync          *bool     `json:"sync,omitempty"`
	ExpireAfterMs *U64      `json:"expire_after_ms,omitempty"`
	Tags          *[]string `json:"tags,omitempty"`
}

// ActionRun is "plugin.run_action"'s parameters.
type ActionRun struct {
	ActionID   string       `json:"action_id"`
	Generation U64          `json:"generation"`
	Item       Item         `json:"item"`
	Parts      []ActionPart `json:"parts,omitempty"`
}

// ActionExportFile names a part an action exports.
type ActionExportFile struct {
	PartIndex     int64  `json:"part_index"`
	SuggestedName string `json:"suggested_name"`
	MIME          string `json:"mime"`
}

// ActionResult is "plugin.run_action"'s result.
type ActionResult struct {
	Generation U64               `json:"generation"`
	Effect     string            `json:"effect,omitempty"`
	Text       *StreamDesc       `json:"text,omitempty"`
	URL        string            `json:"url,omitempty"`
	Notice     string            `json:"notice,omitempty"`
	Export     *ActionExportFile `json:"export,omitempty"`
}

// Event is "plugin.on_event"'s parameters.
type Event struct {
	Kind   string `json:"kind"`
	ItemID string `json:"item_id"`
	AtMs   U64    `json:"at_ms"`
}

// Enrich is "plugin.enrich"'s parameters.
type Enrich struct {
	Trigger    string       `json:"trigger"`
	Generation U64          `json:"generation"`
	Item       Item         `json:"item"`
	Parts      []ActionPart `json:"parts,omitempty"`
}

// EnrichSearchDoc is text the item should be found by.
type EnrichSearchDoc struct {
	Kind string `json:"kind"`
	Text string `json:"text"`
}

// EnrichAssetDesc is a stream of bytes kept with an annotation.
type EnrichAssetDesc struct {
	Key    string     `json:"key"`
	MIME   string     `json:"mime"`
	Stream StreamDesc `json:"stream"`
}

// EnrichAnnotation is one annotation of the item.
type EnrichAnnotation struct {
	Type    string            `json:"type"`
	Payload json.RawMessage   `json:"payload"`
	Assets  []EnrichAssetDesc `json:"assets,omitempty"`
}

// EnrichResult is "plugin.enrich"'s result.
type EnrichResult struct {
	Generation  U64                `json:"generation"`
	Status      string             `json:"status"`
	SearchDocs  []EnrichSearchDoc  `json:"search_docs,omitempty"`
	AddTags     []string           `json:"add_tags,omitempty"`
	Annotations []EnrichAnnotation `json:"annotations,omitempty"`
}
