package opts

import (
	"errors"
	"fmt"
	"net"
	"strconv"
)

func missing(name string) error { return fmt.Errorf("missing required argument %q", name) }

func (s DiskSize) Validate() error {
	n := 0
	for n < len(s) && s[n] >= '0' && s[n] <= '9' {
		n++
	}
	switch {
	case n == 0:
		return errors.New("missing numeric prefix")
	case s[0] == '0':
		return errors.New("leading zero is not allowed")
	case n == len(s):
		return nil
	case s[n] != 'T' && s[n] != 'G' && s[n] != 'M' && s[n] != 'K':
		return errors.New("suffix must be an uppercase letter T, G, M or K")
	case n+1 != len(s):
		return errors.New("suffix must be a single letter")
	}
	return nil
}

func (d Disk) Validate() error {
	if d.Size == "" {
		return missing("size")
	}
	if err := d.Size.Validate(); err != nil {
		return fmt.Errorf("invalid size %q: %w", d.Size, err)
	}
	return nil
}

func (p PortForwarding) Validate() error {
	if p.Name == "" {
		return missing("name")
	}
	if p.GuestPort == "" {
		return missing("guest_port")
	}
	if _, err := strconv.ParseUint(p.GuestPort, 10, 16); err != nil {
		return fmt.Errorf("invalid guest_port %q: %w", p.GuestPort, err)
	}
	if p.HostIP != nil && net.ParseIP(*p.HostIP) == nil {
		return fmt.Errorf("invalid host_ip %q", *p.HostIP)
	}
	if p.HostPort != nil {
		if _, err := strconv.ParseUint(*p.HostPort, 10, 16); err != nil {
			return fmt.Errorf("invalid host_port %q: %w", *p.HostPort, err)
		}
	}
	return nil
}

func (o PortForwardingOverride) Validate() error {
	for i, rule := range o {
		if err := rule.Validate(); err != nil {
			return fmt.Errorf("invalid port forwarding rule at index %d: %w", i, err)
		}
	}
	return nil
}
