// The maker's licence text. It is shown in English in every language.
export const EULA_TEXT = `END USER LICENSE AGREEMENT (EULA)
Halden — Tessary

Please read this End User License Agreement carefully before you use the software. By using Tessary you accept its terms.

1. GRANT OF LICENSE
Halden grants you a non-exclusive, non-transferable, limited license to install and use Tessary for your personal use or for the internal purposes of your business, together with controllers made by Halden.

2. RESTRICTIONS
You may not:
• copy, modify or distribute the software beyond what this agreement or applicable law permits;
• reverse engineer, decompile or disassemble the software in any way;
• rent, lease or lend the software to anyone;
• remove or alter any proprietary notices, labels or marks on the software.

3. INTELLECTUAL PROPERTY
The software and all copies of it remain the property of Halden. All rights, title and interest, including all intellectual property rights, stay with Halden. This agreement transfers no ownership to you.

4. DISCLAIMER OF WARRANTIES
The software is provided "as is", without warranty of any kind, express or implied, including but not limited to the warranties of merchantability, fitness for a particular purpose and non-infringement.

5. LIMITATION OF LIABILITY
To the extent permitted by law, Halden shall not be liable for any indirect, incidental, special or consequential damages, including loss of data, profits or business, arising from the use of or the inability to use the software.

6. TERMINATION
This license terminates automatically if you breach any of its terms. On termination you must stop using the software and delete all copies of it.

7. GOVERNING LAW
This agreement is governed by the laws of the country in which Halden has its registered office, without regard to its conflict-of-law rules.

By clicking the button labelled "Agree" you confirm that you have read and understood this agreement and that you are bound by its terms.

© Halden. All rights reserved.`;
