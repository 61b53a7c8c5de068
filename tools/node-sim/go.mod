module kopa.test/nodesim

go 1.19

require kopa.test/gopeer v0.0.0

// The agents' records as the Go peer declares them.
replace kopa.test/gopeer => ../../tests/peers/gopeer
