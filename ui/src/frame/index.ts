// What pages use of the frame. The route table imports the pages, so it and the components
// that render it (App, Root) stay out of this surface: the entry imports Root from its module.
export { EulaPage, type EulaPageProps } from "./EulaPage";
export { LineIcon, type IconProps } from "./LineIcon";
export { Modal, type ModalProps } from "./Modal";
export { Toasts } from "./Toasts";
export { isAndroid, moveAppToBack, registerBackButton, useBackHandler, type BackHandler } from "./backButton";
