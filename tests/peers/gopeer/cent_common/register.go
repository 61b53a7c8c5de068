package cent_common

import (
	"encoding/gob"
	"sync"

	"kopa.test/gopeer/cent_common/opts"
	"kopa.test/gopeer/response"
)

var registerOnce sync.Once

// Register binds the registered names of the typed stream to these types, in
// the order of the system's registration table. The queue's own records
// (PostResponse, DoneRequest, ReleaseRequest, TaskResponse) are the queue's
// to register.
func Register() {
	registerOnce.Do(func() {
		gob.RegisterName("*response.Response", &response.Response{})
		gob.RegisterName("*cent_common.Task", new(Task))
		gob.RegisterName("*cent_common.StartVmRequest", &StartVmRequest{})
		gob.RegisterName("*cent_common.StartVmResponse", &StartVmResponse{})
		gob.RegisterName("*cent_common.RestartVmRequest", &RestartVmRequest{})
		gob.RegisterName("*cent_common.RestartVmResponse", &RestartVmResponse{})
		gob.RegisterName("*cent_common.TerminateVmRequest", &TerminateVmRequest{})
		gob.RegisterName("*cent_common.TerminateVmResponse", &TerminateVmResponse{})
		gob.RegisterName("*cent_common.CancelPullTemplateRequest", &CancelPullTemplateRequest{})
		gob.RegisterName("*cent_common.CancelPullTemplateResponse", &CancelPullTemplateResponse{})
		gob.RegisterName("*cent_common.StatusUpdate", &StatusUpdate{})
		gob.RegisterName("*cent_common.NodeStatusUpdate", &NodeStatusUpdate{})
		gob.RegisterName("*cent_common.NodeUnregister", &NodeUnregister{})
		gob.RegisterName("*cent_common.PullTemplateRequest", &PullTemplateRequest{})
		gob.RegisterName("*cent_common.PullTemplateResponse", &PullTemplateResponse{})
		gob.RegisterName("*cent_common.AgentError", &AgentError{})
		gob.RegisterName("*cent_common.ScriptError", &ScriptError{})
		gob.RegisterName("*cent_common.RequestProgressUpdate", &RequestProgressUpdate{})
		gob.RegisterName("*cent_common.NodeConfigRequest", &NodeConfigRequest{})
		gob.RegisterName("*cent_common.NodeConfigResponse", &NodeConfigResponse{})
		gob.RegisterName("*cent_common.TemplateMissingError", &TemplateMissingError{})
		gob.RegisterName("*cent_common.WrongStateError", &WrongStateError{})
		gob.RegisterName("*cent_common.ReserveRequest", &ReserveRequest{})
		gob.RegisterName("*cent_common.PostRequest", &PostRequest{})
		gob.RegisterName("*cent_common.PKGInstallRequest", &PKGInstallRequest{})
		gob.RegisterName("*cent_common.PKGInstallResponse", &PKGInstallResponse{})
		gob.RegisterName("*cent_common.SaveImageRequest", &SaveImageRequest{})
		gob.RegisterName("*cent_common.SaveImageResponse", &SaveImageResponse{})
		gob.RegisterName("*cent_common.SaveImageProgress", &SaveImageProgress{})
		gob.RegisterName("*cent_common.WrapperError", &WrapperError{})
		gob.RegisterName(opts.ImportPath+".PortForwardingOverride", opts.PortForwardingOverride{})
		gob.RegisterName(opts.ImportPath+".PortForwarding", opts.PortForwarding{})
	})
}
