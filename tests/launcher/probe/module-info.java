module qx.probe {
}
