// The maker's web resources. The host and the mail address come from config/settings.json; the
// version-file URL must stay exactly the one the host's fetch scope allows.

export const MAKER_SITE_HOST: string = __MAKER_SITE_HOST__;
export const SUPPORT_MAIL_ADDRESS: string = __SUPPORT_MAIL_ADDRESS__;

const site = `https://${MAKER_SITE_HOST}`;

export const VERSION_FILE_URL = `${site}/tessary/version.xml`;
export const DOWNLOAD_PAGE_URL = `${site}/en_eu/products/m7/m7-apps/tessary`;
export const SECURITY_POLICY_URL = `${site}/en_eu/security`;
export const CONFORMITY_URL = `${site}/en_eu/support/cert`;
export const COMPANY_SITE_URL = `${site}/`;
export const VULNERABILITY_MAIL_URL = `mailto:${SUPPORT_MAIL_ADDRESS}?subject=Vulnerability%20report%20-%20Tessary%20app`;
