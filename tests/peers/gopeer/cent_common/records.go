package cent_common

import (
	"fmt"
	"time"
)

type InstanceState string

type InstanceMetadata map[string]interface{}

type Instance struct {
	InstanceID            string              `json:"instance_id"`
	Group                 *string             `json:"group,omitempty"`
	State                 InstanceState       `json:"instance_state"`
	Message               string              `json:"message,omitempty"`
	RegistryAddr          string              `json:"kopa_registry"`
	SourceVMID            string              `json:"vmid"`
	Tag                   *string             `json:"tag,omitempty"`
	Version               *uint64             `json:"version,omitempty"`
	VMInfo                *FullVmInfo         `json:"vminfo,omitempty"`
	NodeId                string              `json:"node_id,omitempty"`
	InFlightReqID         *string             `json:"inflight_reqid,omitempty"`
	InFlightQueueKey      *string             `json:"-"`
	Ts                    time.Time           `json:"ts"`
	CrTime                time.Time           `json:"cr_time"`
	Progress              float32             `json:"progress"`
	GroupId               string              `json:"group_id,omitempty"`
	Name                  *string             `json:"name,omitempty"`
	ExternalID            *string             `json:"external_id,omitempty"`
	Metadata              InstanceMetadata    `json:"metadata,omitempty"`
	MacAddress            *string             `json:"mac_address,omitempty"`
	Arch                  string              `json:"arch,omitempty"`
	VLAN                  string              `json:"vlan"`
	IgnoreVmState         bool                `json:"-"`
	StartupScriptResponse *JsonScriptResponse `json:"startup_script,omitempty"`
}

type BriefVmInfo struct {
	Id           string    `json:"uuid"`
	Name         string    `json:"name,omitempty"`
	Status       string    `json:"status"`
	Version      string    `json:"version"`
	CreationDate time.Time `json:"creation_date"`
	AccessDate   time.Time `json:"access_date"`
	StartDate    time.Time `json:"start_date"`
}

type FullVmInfo struct {
	BriefVmInfo
	Cpu                 int64                 `json:"cpu_cores"`
	Ram                 string                `json:"ram,omitempty"`
	NodeId              string                `json:"node_id,omitempty"`
	HostIp              string                `json:"host_ip,omitempty"`
	VmIp                string                `json:"ip"`
	ImageId             string                `json:"image_id,omitempty"`
	Tag                 string                `json:"tag,omitempty"`
	VncPort             int64                 `json:"vnc_port"`
	VncConnectionString string                `json:"vnc_connection_string,omitempty"`
	VncPassword         string                `json:"vnc_password,omitempty"`
	PortForwardingRules *[]PortForwardingRule `json:"port_forwarding,omitempty"`
	StopDate            time.Time             `json:"stop_date"`
	Timestamp           time.Time             `json:"timestamp"`
}

type PortForwardingRule struct {
	VmPort   int64  `json:"guest_port"`
	NodePort int64  `json:"host_port"`
	Protocol string `json:"protocol"`
	Name     string `json:"name"`
	RuleName string `json:"rule_name,omitempty"`
}

type RunScriptResponse struct {
	ReturnCode int64   `json:"return_code"`
	Errors     []error `json:"errors"`
	DidTimeout bool    `json:"did_timeout"`
	Stdout     string  `json:"stdout"`
	Stderr     string  `json:"stderr"`
}

type JsonScriptResponse struct {
	ReturnCode int64    `json:"return_code"`
	Errors     []string `json:"errors,omitempty"`
	DidTimeout bool     `json:"did_timeout"`
	Stdout     string   `json:"stdout"`
	Stderr     string   `json:"stderr"`
}

type ForceOnOffSwitch string

type VMListItem struct {
	Id       string `json:"id"`
	Name     string `json:"name"`
	Size     int64  `json:"size"`
	Arch     string `json:"arch"`
	LastPull int64  `json:"last_pull"`
	LastPush int64  `json:"last_push"`
}

type NodeState string

type Node struct {
	NodeID           string
	NodeName         string
	CPUCount         uint64
	RAM              uint64
	VMCount          uint64
	VCPUCount        uint64
	VRAM             uint64
	CPUUtilization   float32
	RAMUtilization   float32
	IPAddress        string
	Timestamp        time.Time
	NodeTimestamp    int64
	State            NodeState
	Upgrade          UpgradeState
	Config           NodeConfig
	ProtocolVersion  int64
	KopaVersion      KopaVersion
	USBDevices       []USBDevice
	DiskSize         uint64
	FreeDiskSpace    uint64
	KopaDiskUsage    uint64
	HostArch         string
	Templates        []Template
	VMs              []FullVmInfo
	AgentVersion     string
	VLANTags         []string
	IgnoreArmVmLimit bool
	CapacityMode     string
	VCPUOverride     uint64
	RAMOverride      uint64
	DrainMode        bool
	Capacity         uint64
	Groups           []NodeGroup
}

type NodeConfig struct {
	Version       int64
	MaxVMCount    uint64
	Name          string
	Membership    []NodeGroup
	HostName      string
	CapacityMode  string
	VCPUOverride  uint64
	RAMOverride   uint64
	LogServerAddr string
	UseLogServer  bool
	DrainMode     bool
}

type NodeGroup struct {
	GroupId         string  `json:"id"`
	GroupName       string  `json:"name"`
	Description     string  `json:"description"`
	FallbackGroupId *string `json:"fallback_group_id"`
}

type UpgradeState struct {
	NodeUpgradeRequestedAtMs int64
	PKGInstalledAtMs         int64
	AgentStartedAtMs         int64
}

type USBDevice struct {
	Name   string `json:"name"`
	IsBusy bool   `json:"is_busy"`
}

type VLANStatus string

type VLANInfo struct {
	IfaceName   string     `json:"interface_name"`
	Tag         string     `json:"tag"`
	ParentIface string     `json:"parent_interface"`
	Status      VLANStatus `json:"status"`
}

type Template struct {
	ID   string `json:"uuid"`
	Name string `json:"name"`
	Tag  string `json:"tag"`
}

type KopaVersion struct {
	ProductName string `json:"product"`
	Version     string `json:"version"`
	Build       string `json:"build"`
}

type ConfigNodeRequest struct {
	NodeID                string  `json:"node_id"`
	MaxVMCount            *uint64 `json:"max_vm_count"`
	Name                  *string `json:"name"`
	Host                  *string `json:"host"`
	CapacityMode          *string `json:"capacity_mode"`
	VCPUOverride          *uint64 `json:"vcpu_override"`
	RAMOverride           *uint64 `json:"ram_override"`
	DisableCentralLogging *bool   `json:"disable_central_logging"`
	DrainMode             *bool   `json:"drain_mode"`
}

type KVPair struct {
	Key   string
	Value string
}

type DBEvent struct {
	Type string
	Key  string
}

// ---- Typed errors ----

type AgentErrorCode int64

type AgentError struct {
	Message string
	Code    AgentErrorCode
}

func (e *AgentError) Error() string { return e.Message }

type ScriptError struct {
	AgentError
}

type WrapperError struct {
	Message string
	Type    string
}

func (e *WrapperError) Error() string { return fmt.Sprintf("%v (%v)", e.Message, e.Type) }

type TemplateMissingError struct {
	TemplateRequested string
}

func (e *TemplateMissingError) Error() string {
	return fmt.Sprintf("template %s was not found", e.TemplateRequested)
}

type BaseError struct {
	Message string
}

func (e *BaseError) Error() string { return e.Message }

type WrongStateError struct {
	BaseError
}
