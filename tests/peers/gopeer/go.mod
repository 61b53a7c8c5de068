module kopa.test/gopeer

go 1.19
