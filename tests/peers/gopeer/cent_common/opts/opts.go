// Package opts declares the VM start options as the system's data model
// gives them.
package opts

// ImportPath is the full import path the value-registered option types are
// named under in the typed stream.
const ImportPath = "kopa/cent_common/opts"

type DiskSize string

type Disk struct {
	SkipContainerResize *bool    `json:"skip_container_resize,omitempty"`
	Size                DiskSize `json:"size"`
}

type NetworkMode string

type PortForwarding struct {
	Name      string  `json:"name"`
	GuestPort string  `json:"guest_port"`
	HostIP    *string `json:"host_ip,omitempty"`
	HostPort  *string `json:"host_port,omitempty"`
}

type PortForwardingOverride []PortForwarding

type PortForwardingOverrideWrapper struct {
	Rules PortForwardingOverride `json:"rules"`
}
