module kopa.test/h2peer

go 1.19
