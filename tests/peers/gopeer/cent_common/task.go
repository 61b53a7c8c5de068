// Package cent_common declares the shared records, task messages and typed
// errors as the system's data model gives them: field names, kinds, order,
// nesting and JSON tags.
package cent_common

import (
	"time"

	"kopa.test/gopeer/cent_common/opts"
)

type Task interface {
	CreateTimestamp()
	GetPriority() uint64
	GetRequestId() string
	GetReserveExpiry() int64
	GetTimestamp() int64
	SetPriority(uint64)
	SetReserveExpiry(time.Duration)
}

type HasRequestId struct {
	RequestId              string
	priority               uint64
	Timestamp              int64
	ReserveExpiryTimestamp int64
}

func (h *HasRequestId) CreateTimestamp() {
	if h.Timestamp == 0 {
		h.Timestamp = time.Now().Unix()
	}
}
func (h *HasRequestId) GetPriority() uint64     { return h.priority }
func (h *HasRequestId) GetRequestId() string    { return h.RequestId }
func (h *HasRequestId) GetReserveExpiry() int64 { return h.ReserveExpiryTimestamp }
func (h *HasRequestId) GetTimestamp() int64     { return h.Timestamp }
func (h *HasRequestId) SetPriority(p uint64) {
	if p > 9999 {
		panic("priority cannot exceed 4 digits")
	}
	h.priority = p
}
func (h *HasRequestId) SetReserveExpiry(d time.Duration) {
	h.ReserveExpiryTimestamp = time.Now().Add(d).Unix()
}

type RequestStatus int64

type StartVmRequest struct {
	HasRequestId
	InstanceId             string
	Group                  *string
	RegistryAddr           string
	SourceVmId             string
	Tag                    *string
	Version                *uint64
	NodeId                 *string
	NameTemplate           *string
	Script                 *string
	ScriptRunCondition     *int64
	USBDevice              *string
	GroupID                *string
	VCPU                   *int64
	VRAM                   *int64
	MacAddress             *string
	Arch                   string
	VLANTag                string
	ScriptTimeout          time.Duration
	ScriptMonitoring       bool
	ScriptFailHandler      int64
	VideoController        string
	CsrActiveConfig        string
	HwHvapic               ForceOnOffSwitch
	HwSerial               *string
	HwUUID                 *string
	NetworkLocal           ForceOnOffSwitch
	NetworkMode            opts.NetworkMode
	Disk                   opts.Disk
	PortForwardingOverride *opts.PortForwardingOverrideWrapper
	VncPassword            *string
}

type TerminateVmRequest struct {
	HasRequestId
	InstanceId string
	TargetVmId string
	NodeId     string
}

type RestartVmRequest struct {
	HasRequestId
	InstanceId   string
	TargetVmId   string
	NodeId       string
	RegistryAddr *string
	USBDevice    *string
	VncPassword  *string
}

type SaveImageRequest struct {
	HasRequestId
	RegistryAddr          string
	VMID                  string
	InstanceID            string
	NodeID                string
	TemplateID            string
	NewTemplateName       string
	Tag                   string
	Description           string
	Suspend               bool
	Script                string
	DoSuspendTest         bool
	RevertBeforePush      bool
	RevertTag             string
	CancelOnScriptFailure bool
}

type PullTemplateRequest struct {
	HasRequestId
	RegistryAddr string
	TemplateId   string
	Tag          *string
	Version      *uint64
	NodeId       *string
}

type CancelPullTemplateRequest struct {
	HasRequestId
	DistributionRequestId string
}

type PKGInstallRequest struct {
	HasRequestId
	Host              string
	PKGPath           string
	ControllerVersion string
	Force             bool
	StopAgent         bool
}

type NodeConfigRequest struct {
	HasRequestId
	Config NodeConfig
}

type StartVmResponse struct {
	HasRequestId
	InstanceId            string
	TemplateID            string
	RequestStatus         RequestStatus
	VmInfo                *FullVmInfo
	NodeID                string
	Err                   error
	StartupScriptResponse *RunScriptResponse
}

type TerminateVmResponse struct {
	HasRequestId
	InstanceId    string
	RequestStatus RequestStatus
	Err           error
}

type RestartVmResponse struct {
	HasRequestId
	RequestStatus RequestStatus
	Err           error
}

type SaveImageResponse struct {
	HasRequestId
	InstanceId     string
	RequestStatus  RequestStatus
	NewTemplateID  string
	Err            error
	ScriptResponse *RunScriptResponse
}

type SaveImageProgress struct {
	HasRequestId
	InstanceID string
	Status     string
	Progress   float32
	NodeID     string
}

type RequestProgressUpdate struct {
	HasRequestId
	OrigRequestID string
	Status        string  `json:"status"`
	NodeID        string  `json:"node_id,omitempty"`
	Progress      float32 `json:"progress,omitempty"`
}

type PullTemplateResponse struct {
	HasRequestId
	RequestStatus RequestStatus
	Err           error
	NodeId        string
}

type CancelPullTemplateResponse struct {
	HasRequestId
	DistributionRequestId string
	RequestStatus         RequestStatus
	Err                   error
	NodeId                string
}

type PKGInstallResponse struct {
	HasRequestId
	RequestStatus RequestStatus
	Err           error
	NodeID        string
}

type NodeConfigResponse struct {
	HasRequestId
	NodeId        string
	RequestStatus RequestStatus
	Err           error
}

type StatusUpdate struct {
	HasRequestId
	Info *FullVmInfo
}

type NodeUnregister struct {
	HasRequestId
	NodeId string
}

type NodeStatusUpdate struct {
	HasRequestId
	NodeId           string
	ProtocolVersion  int64
	NodeName         string
	CpuCount         uint64
	Ram              uint64
	VmCount          uint64
	VcpuCount        uint64
	Vram             uint64
	CpuUtilization   float32
	RamUtilization   float32
	IpAddress        string
	VmUUID           []string
	VmLimit          uint64
	ConfigVersion    int64
	KopaVersion      KopaVersion
	AgentVersion     string
	Membership       []NodeGroup
	USBDevices       []USBDevice
	CapacityMode     string
	VCPUOverride     uint64
	RAMOverride      uint64
	LogServerAddr    string
	UseLogServer     bool
	VMs              []FullVmInfo
	FreeDiskSpace    uint64
	TotalDiskSize    uint64
	KopaDiskUsage    uint64
	HostArch         string
	Templates        []Template
	VLANs            []VLANInfo
	IgnoreArmVmLimit bool
	DrainMode        bool
	AgentStartedAtMs int64
}

type ReserveRequest struct {
	Timeout time.Duration `json:"timeout"`
}

type ReserveManyRequest struct {
	Timeout time.Duration `json:"timeout"`
	Count   int64         `json:"count"`
}

type TimoutExtensionRequst struct {
	ID      string        `json:"id"`
	Timeout time.Duration `json:"timeout"`
}

type PostRequest struct {
	Task    Task          `json:"task"`
	TTL     time.Duration `json:"ttl"`
	Cancels []string      `json:"cancels"`
}

type QueueQuery struct {
	Groups         []string      `json:"groups"`
	Prefer         []string      `json:"prefer"`
	USBDevices     []string      `json:"usb_devices"`
	NodeID         string        `json:"node_id"`
	ReserveTimeout time.Duration `json:"reserve_timeout"`
	Arch           string        `json:"arch"`
	VLANs          []string      `json:"vlans"`
}

type HandReqPayload struct {
	Id string `json:"id"`
}

type ShakeReqPayload struct {
	Id     string `json:"id"`
	Secret string `json:"secret"`
}

type ShakeResp struct {
	Id   string      `json:"id"`
	Data interface{} `json:"data"`
}
