module kopa.test/apiconform

go 1.19
