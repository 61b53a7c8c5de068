package cent_common

import "fmt"

func (m InstanceMetadata) Validate() error {
	for k, v := range m {
		switch v.(type) {
		case string, float64, bool:
		default:
			return fmt.Errorf("invalid metadata value %v for key %s. Only strings, booleans and numbers allowed", v, k)
		}
	}
	return nil
}
