// Settings of config/settings.json, put in by the build (vite.config.ts).
declare const __MAKER_SITE_HOST__: string;
declare const __SUPPORT_MAIL_ADDRESS__: string;
// The program's version, from config/app.json.
declare const __APP_VERSION__: string;
