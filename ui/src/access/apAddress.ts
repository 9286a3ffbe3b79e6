/** A controller in access-point mode always answers here, whichever controller it is. */
export const AP_ADDRESS = "192.168.4.1";
